@echo off
rem Why is the device not found? Looks at every serial port (only the boot
rem loader's handshake is sent; nothing is updated) and says what to do.
"%~dp0naviro2flash.exe" --doctor
echo.
pause
