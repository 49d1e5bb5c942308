<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>Communication</name>
    <message>
        <source>Open port failed.</source>
        <translation>Öffnen des Ports fehlgeschlagen.</translation>
    </message>
    <message>
        <source>On port: %1 communication error occured!</source>
        <translation>Kommunikationsfehler an Port %1!</translation>
    </message>
    <message>
        <source>Could not open port: %1</source>
        <translation>Port konnte nicht geöffnet werden: %1</translation>
    </message>
    <message>
        <source>Connected to device: %1</source>
        <translation>Mit Gerät verbunden: %1</translation>
    </message>
    <message>
        <source>Updating device on port: %1</source>
        <translation>Gerät an Port %1 wird aktualisiert</translation>
    </message>
    <message>
        <source>Update done.</source>
        <translation>Aktualisierung abgeschlossen.</translation>
    </message>
    <message>
        <source>Update failed.</source>
        <translation>Aktualisierung fehlgeschlagen.</translation>
    </message>
    <message>
        <source>Response from device on port: %1 is differend than expected!</source>
        <translation>Die Antwort des Geräts an Port %1 ist anders als erwartet!</translation>
    </message>
    <message>
        <source>Operation timeout for port: %1.</source>
        <translation>Zeitüberschreitung an Port %1.</translation>
    </message>
    <message>
        <source>Device on port: %1 successfully updated.</source>
        <translation>Gerät an Port %1 erfolgreich aktualisiert.</translation>
    </message>
    <message>
        <source>Cannot find device to flash.</source>
        <translation>Kein Gerät zum Flashen gefunden.</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Progress</source>
        <translation>Fortschritt</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aktualisieren</translation>
    </message>
    <message>
        <source>NAVIRO2 update %1</source>
        <translation>NAVIRO2-Aktualisierung %1</translation>
    </message>
    <message>
        <source>Invalid file.</source>
        <translation>Ungültige Datei.</translation>
    </message>
    <message>
        <source>Update progress</source>
        <translation>Fortschritt der Aktualisierung</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Status</translation>
    </message>
</context>
</TS>
