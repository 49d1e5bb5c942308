#!/usr/bin/env bash
# The Windows programs under Wine, headless, with simulated devices on COM
# ports: bootsim on pseudo-terminals that Wine maps as COM2 (a device that
# never answers) and COM3 (a boot loader). Called by scripts/windows with the
# folder that holds the executables; what it saw goes to FOLDER/wine.
#
# It runs in a mount namespace of its own whose /dev holds no serial device
# node of this machine (only null, zero, full, random, urandom, tty, ptmx,
# pts and shm), and Wine is told to map the two simulated ports: nothing it
# runs can reach a real serial port, and Wine has no other port to map.
set -euo pipefail
source "$(dirname "$0")/common.sh"

out="$1"
if [ -z "${NAVIRO2_WINE_NAMESPACE:-}" ]; then
    ensure_packages wine64 wine xvfb xauth xdotool x11-apps netpbm util-linux gcc libc6-dev
    # The simulator is a Linux program, built with the other host tools.
    configure_and_build "$(release_dir)" -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF
    ns=(unshare --mount --propagation private)
    [ "$(id -u)" -eq 0 ] || ns=(unshare --map-root-user --mount --propagation private)
    exec "${ns[@]}" env NAVIRO2_WINE_NAMESPACE=1 bash "$0" "$@"
fi

newdev=$(mktemp -d)
mount -t tmpfs -o mode=755 tmpfs "$newdev"
for node in null zero full random urandom tty; do
    touch "$newdev/$node"
    mount --bind "/dev/$node" "$newdev/$node"
done
for folder in pts shm; do
    mkdir "$newdev/$folder"
    mount --bind "/dev/$folder" "$newdev/$folder"
done
# New pseudo-terminals come from the devpts mount itself, as in a container.
ln -s pts/ptmx "$newdev/ptmx"
ln -s /proc/self/fd "$newdev/fd"
mount --move "$newdev" /dev
[ -z "$(find /dev -maxdepth 1 -name 'tty?*' -print -quit)" ] || { echo "wine run: serial nodes still in /dev" >&2; exit 1; }
log "a /dev without serial device nodes for Wine"

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
bootsim="$(release_dir)/tools/bootsim/bootsim"
seen="$out/wine"
rm -rf "$seen"
mkdir -p "$seen"
export WINEARCH=win64 WINEPREFIX="${NAVIRO2_WINE_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/naviro2update-windows/wineprefix}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" XDG_RUNTIME_DIR="$seen/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

sims=()
cleanup() {
    "$wineserver" -k 2>/dev/null || true
    for pid in "${sims[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    started=$SECONDS
    log "making the Wine prefix $WINEPREFIX"
    "$wine" wineboot --init >"$seen/wineboot.log" 2>&1 || true
    "$wineserver" -w
    log "Wine prefix made in $((SECONDS - started)) s"
fi

start_bootsim "$bootsim" "$seen/com2-bootsim.out" --log-events --fault no-answer@connect
sims+=("$sim_pid")
com2=$sim_port
start_bootsim "$bootsim" "$seen/com3-bootsim.out" --log-events --reboot-answer ok
sims+=("$sim_pid")
com3=$sim_port
com3_pid=$sim_pid

# The two simulated ports, and no mapping left from an earlier run.
"$wineserver" -k 2>/dev/null || true
"$wine" reg delete 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /f >/dev/null 2>&1 || true
"$wine" reg delete 'HKLM\Software\Wine\Ports' /f >/dev/null 2>&1 || true
"$wine" reg add 'HKLM\Software\Wine\Ports' /v COM2 /t REG_SZ /d "$com2" /f >/dev/null 2>&1
"$wine" reg add 'HKLM\Software\Wine\Ports' /v COM3 /t REG_SZ /d "$com3" /f >/dev/null 2>&1
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
log "COM2 is $com2 (never answers), COM3 is $com3 (the boot loader)"

status=0
fail() { echo "wine run: $*" >&2; status=1; }
# run_flash NAME ARGS...: naviro2flash.exe under Wine; its exit status in rc.
run_flash() {
    local name="$1"
    shift
    rc=0
    timeout 120 "$wine" "$out/naviro2flash.exe" "$@" >"$seen/$name.out" 2>"$seen/$name.err" || rc=$?
    log "naviro2flash.exe $*: exit $rc"
}

run_flash version --version
[ "$rc" = 0 ] && grep -q '^naviro2flash ' "$seen/version.out" && grep -q 'compiled-in image: ' "$seen/version.out" \
    || fail "naviro2flash.exe --version: exit $rc, $(cat "$seen/version.out" "$seen/version.err")"
run_flash usage --no-such-option
[ "$rc" = 2 ] && grep -q "Try 'naviro2flash --help'." "$seen/usage.err" || fail "naviro2flash.exe --no-such-option: exit $rc"
run_flash list --list
tr -d '\r' <"$seen/list.out" | cut -f1 >"$seen/list.names"
grep -qx COM2 "$seen/list.names" && grep -qx COM3 "$seen/list.names" || fail "--list does not show COM2 and COM3: $(cat "$seen/list.out")"
grep -vqx 'COM[23]' "$seen/list.names" && fail "--list shows other ports: $(cat "$seen/list.out")"

# One update on COM3, with Wine's serial trace.
WINEDEBUG=+comm run_flash update --port COM3 -v --json
grep -q '^bootsim: event handshake' "$seen/com3-bootsim.out" || fail "the handshake never reached COM3's simulator"
update_rc=$rc
grep -E 'wait_on|wait_for_event|get_modem_status|TIOCMGET|io_control' "$seen/update.err" | head -n 40 >"$seen/comm-trace.txt" || true

# The same with the modem-control ioctls given to the pseudo-terminals: where
# the run stops then (evidence for docs/windows.md, not a check).
gcc -shared -fPIC -O2 -o "$seen/ptymodem.so" "$ROOT/tools/wine/ptymodem.c" -ldl
com3_handshakes=$(grep -c '^bootsim: event handshake' "$seen/com3-bootsim.out" || true)
rc=0
LD_PRELOAD="$seen/ptymodem.so" WINEDEBUG=+comm,+thread timeout 20 "$wine" "$out/naviro2flash.exe" --port COM3 -v \
    >"$seen/modem-lines.out" 2>"$seen/modem-lines.err" || rc=$?
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
modem_rc=$rc
modem_handshakes=$(( $(grep -c '^bootsim: event handshake' "$seen/com3-bootsim.out" || true) - com3_handshakes ))
grep -E 'wait_on|wait_for_event|get_modem_status|NtWaitForSingleObject|thread' "$seen/modem-lines.err" | head -n 40 \
    >"$seen/modem-lines-trace.txt" || true
log "with modem lines given: exit $modem_rc (124: still running after 20 s), handshakes on COM3: $modem_handshakes"

# The window, on a virtual X display: Update pressed from the keyboard.
window_log="$seen/window.log"
handshakes_before=$(grep -c '^bootsim: event handshake' "$seen/com2-bootsim.out" || true)
xvfb-run -a -s "-screen 0 800x600x24" bash -c '
    set -u
    "$1" "$2/naviro2update.exe" >"$3" 2>&1 &
    win=$(xdotool search --sync --onlyvisible --name "NAVIRO2 update" 2>/dev/null | head -n 1)
    [ -n "$win" ] || { echo "no window" >>"$3"; exit 1; }
    sleep 2
    xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$4/window-started.png"
    xdotool windowactivate --sync "$win" 2>/dev/null || true
    xdotool key --window "$win" space
    sleep 6
    xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$4/window-after-update.png"
    xdotool windowclose "$win" 2>/dev/null || xdotool key --window "$win" alt+F4
    sleep 2
' _ "$wine" "$out" "$window_log" "$seen" || fail "the window did not start under Wine: $(cat "$window_log")"
handshakes_after=$(grep -c '^bootsim: event handshake' "$seen/com2-bootsim.out" || true)
[ "$handshakes_after" -gt "$handshakes_before" ] || fail "the window's walk sent no handshake to COM2"
[ -s "$seen/window-started.png" ] || fail "no picture of the window"

kill -TERM "$com3_pid"
wait "$com3_pid" 2>/dev/null || true
grep -q '^bootsim: violations: none' "$seen/com3-bootsim.out" || fail "COM3's simulator saw protocol violations: $(cat "$seen/com3-bootsim.out")"
updates=$(sed -n 's/^bootsim: updates completed: //p' "$seen/com3-bootsim.out")

{
    echo "naviro2flash.exe --port COM3: exit $update_rc"
    echo "updates completed on COM3: ${updates:-0}"
    echo "handshakes on COM2 (the window's walk): $((handshakes_after - handshakes_before))"
    echo "handshakes on COM3: $(grep -c '^bootsim: event handshake' "$seen/com3-bootsim.out" || true)"
    echo "with the modem lines given (ptymodem.so): exit $modem_rc (124: still running after 20 s), handshakes on COM3: $modem_handshakes"
} | tee "$seen/summary.txt" >&2
if [ "${updates:-0}" -gt 0 ]; then
    log "a whole update went through Wine's serial layer"
else
    # Wine 8 completes Qt's overlapped wait on the port's events without
    # queuing its completion routine (see docs/windows.md): every frame goes
    # out, no answer is ever reported to Qt.
    log "the frames reached the device, its answers never reached Qt (Wine 8's serial events; docs/windows.md)"
fi
[ "$status" = 0 ] && log "wine run: passed"
exit "$status"
