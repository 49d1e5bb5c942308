<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>LiveStation</name>
    <message>
        <source>Slot %1: log</source>
        <translation>Steckplatz %1: Protokoll</translation>
    </message>
</context>
<context>
    <name>SetupWindow</name>
    <message>
        <source>&amp;Remove the last slot</source>
        <translation>Letzten Steckplatz &amp;entfernen</translation>
    </message>
    <message>
        <source>&amp;Save</source>
        <translation>&amp;Speichern</translation>
    </message>
    <message>
        <source>%1 - NAVIRO2 station set-up</source>
        <translation>%1 – NAVIRO2-Station einrichten</translation>
    </message>
    <message>
        <source>empty: the image compiled in</source>
        <translation>leer: das eingebaute Image</translation>
    </message>
    <message>
        <source>empty: the image&apos;s own, filled in on saving</source>
        <translation>leer: der des Images, beim Speichern eingetragen</translation>
    </message>
    <message>
        <source>Slot</source>
        <translation>Steckplatz</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>Place</source>
        <translation>Ort</translation>
    </message>
    <message>
        <source>Station &amp;name:</source>
        <translation>Stations&amp;name:</translation>
    </message>
    <message>
        <source>&amp;Image file:</source>
        <translation>&amp;Image-Datei:</translation>
    </message>
    <message>
        <source>Its SHA-&amp;256:</source>
        <translation>Ihr SHA-&amp;256:</translation>
    </message>
    <message>
        <source>Re&amp;cord file:</source>
        <translation>Proto&amp;kolldatei:</translation>
    </message>
    <message>
        <source>Saved to %1.</source>
        <translation>Gespeichert in %1.</translation>
    </message>
    <message>
        <source>Not saved: %1</source>
        <translation>Nicht gespeichert: %1</translation>
    </message>
    <message>
        <source>Plug a board into slot %1 (%2 set up so far).</source>
        <translation>Stecken Sie eine Platine in Steckplatz %1 (bisher %2 eingerichtet).</translation>
    </message>
    <message>
        <source>the SHA-256 needs 64 hexadecimal digits</source>
        <translation>der SHA-256 braucht 64 Hexadezimalziffern</translation>
    </message>
    <message>
        <source>the image %1 has the SHA-256 %2, not the one given</source>
        <translation>das Image %1 hat den SHA-256 %2, nicht den angegebenen</translation>
    </message>
    <message>
        <source>no board</source>
        <translation>keine Platine</translation>
    </message>
    <message>
        <source>%1 is in the socket of slot %2, which is set up already: plug a board into slot %3.</source>
        <translation>%1 steckt im Sockel von Steckplatz %2, der schon eingerichtet ist: Stecken Sie eine Platine in Steckplatz %3.</translation>
    </message>
</context>
<context>
    <name>SlotTile</name>
    <message>
        <source>re-seat the board, then press Retry</source>
        <translation>Platine neu einsetzen, dann Wiederholen drücken</translation>
    </message>
    <message>
        <source>press Retry, or take the board out</source>
        <translation>Wiederholen drücken oder die Platine herausnehmen</translation>
    </message>
    <message>
        <source>set the board aside; put in the next one</source>
        <translation>Platine beiseitelegen; die nächste einsetzen</translation>
    </message>
    <message>
        <source>call engineering: the reason is in Log</source>
        <translation>Technik rufen: der Grund steht im Protokoll</translation>
    </message>
    <message>
        <source>at %1: %2</source>
        <translation>um %1: %2</translation>
    </message>
    <message>
        <source>Stop slot %1</source>
        <translation>Steckplatz %1 stoppen</translation>
    </message>
    <message>
        <source>Retry slot %1</source>
        <translation>Steckplatz %1 wiederholen</translation>
    </message>
    <message>
        <source>Log of slot %1</source>
        <translation>Protokoll von Steckplatz %1</translation>
    </message>
    <message>
        <source>%1: flashing, %2 %</source>
        <translation>%1: wird geflasht, %2 %</translation>
    </message>
    <message>
        <source>&amp;Stop</source>
        <translation>&amp;Stopp</translation>
    </message>
    <message>
        <source>&amp;Retry</source>
        <translation>&amp;Wiederholen</translation>
    </message>
    <message>
        <source>&amp;Log</source>
        <translation>&amp;Protokoll</translation>
    </message>
    <message>
        <source>PASS</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>FAIL</source>
        <translation>FEHLER</translation>
    </message>
    <message>
        <source>waiting</source>
        <translation>wartet</translation>
    </message>
    <message>
        <source>waiting for the system</source>
        <translation>wartet auf das System</translation>
    </message>
    <message>
        <source>set aside</source>
        <translation>zurückgestellt</translation>
    </message>
    <message>
        <source>flashing</source>
        <translation>Flashen</translation>
    </message>
    <message>
        <source>flashing %1 %</source>
        <translation>Flashen %1 %</translation>
    </message>
    <message>
        <source>PASS, asking</source>
        <translation>OK, wird gefragt</translation>
    </message>
    <message>
        <source>PASS, restarting</source>
        <translation>OK, startet neu</translation>
    </message>
    <message>
        <source>PASS, restarted</source>
        <translation>OK, neu gestartet</translation>
    </message>
    <message>
        <source>at %1; taken out, put in the next board</source>
        <translation>um %1; entnommen, nächste Platine einstecken</translation>
    </message>
    <message>
        <source>at %1: %2; taken out, put in the next board</source>
        <translation>um %1: %2; entnommen, nächste Platine einstecken</translation>
    </message>
    <message>
        <source>put a board in</source>
        <translation>Platine einstecken</translation>
    </message>
    <message>
        <source>out of %1; the board waits</source>
        <translation>kein %1 frei; die Platine wartet</translation>
    </message>
    <message>
        <source>same port as another slot; not flashed</source>
        <translation>gleicher Port wie ein anderer Steckplatz; nicht geflasht</translation>
    </message>
    <message>
        <source>another station&apos;s board (%1); not flashed</source>
        <translation>Platine einer anderen Station (%1); nicht geflasht</translation>
    </message>
    <message>
        <source>asking the boot loader</source>
        <translation>Bootloader wird gefragt</translation>
    </message>
    <message>
        <source>%1:%2 left, %3 kB/s</source>
        <translation>noch %1:%2, %3 kB/s</translation>
    </message>
    <message>
        <source>passed at %1; the board came back and is asked</source>
        <translation>OK um %1; die Platine ist zurück und wird gefragt</translation>
    </message>
    <message>
        <source>passed at %1</source>
        <translation>OK um %1</translation>
    </message>
    <message>
        <source>remove the board</source>
        <translation>Platine entnehmen</translation>
    </message>
    <message>
        <source>passed at %1; remove the board</source>
        <translation>OK um %1; Platine entnehmen</translation>
    </message>
    <message>
        <source>at %1: %2; remove the board</source>
        <translation>um %1: %2; Platine entnehmen</translation>
    </message>
    <message>
        <source>board %1</source>
        <translation>Platine %1</translation>
    </message>
    <message>
        <source>USB %1</source>
        <translation>USB %1</translation>
    </message>
    <message>
        <source>checking in</source>
        <translation>Anmeldung läuft</translation>
    </message>
    <message>
        <source>the factory&apos;s system is asked whether to flash it</source>
        <translation>das Werkssystem wird gefragt, ob sie geflasht wird</translation>
    </message>
    <message>
        <source>scan the label</source>
        <translation>Etikett scannen</translation>
    </message>
    <message>
        <source>the board waits, unflashed, for its label</source>
        <translation>die Platine wartet ungeflasht auf ihr Etikett</translation>
    </message>
    <message>
        <source>label %1</source>
        <translation>Etikett %1</translation>
    </message>
    <message>
        <source>put in the next board: it takes label %1</source>
        <translation>die nächste Platine einstecken: sie erhält das Etikett %1</translation>
    </message>
</context>
<context>
    <name>StationWindow</name>
    <message>
        <source>R&amp;esume</source>
        <translation>&amp;Fortsetzen</translation>
    </message>
    <message>
        <source>Take the drain back: new boards are taken again</source>
        <translation>Auslaufen zurücknehmen: neue Platinen werden wieder angenommen</translation>
    </message>
    <message>
        <source>Read-only: this window shows a station that runs elsewhere; it cannot stop, retry or drain it.</source>
        <translation>Nur Anzeige: Dieses Fenster zeigt eine Station, die anderswo läuft; es kann sie nicht stoppen, wiederholen oder leerlaufen lassen.</translation>
    </message>
    <message>
        <source>yield %1 %</source>
        <translation>Ausbeute %1 %</translation>
    </message>
    <message>
        <source>yield –</source>
        <translation>Ausbeute –</translation>
    </message>
    <message>
        <source>Close the station</source>
        <translation>Station schließen</translation>
    </message>
    <message>
        <source>Keep running</source>
        <translation>Weiterlaufen lassen</translation>
    </message>
    <message numerus="yes">
        <source>Stop %n update(s) and close</source>
        <translation>
            <numerusform>%n Aktualisierung stoppen und schließen</numerusform>
            <numerusform>%n Aktualisierungen stoppen und schließen</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n update(s) under way would be stopped and recorded as interrupted.</source>
        <translation>
            <numerusform>%n laufende Aktualisierung würde gestoppt und als unterbrochen protokolliert.</numerusform>
            <numerusform>%n laufende Aktualisierungen würden gestoppt und als unterbrochen protokolliert.</numerusform>
        </translation>
    </message>
    <message>
        <source>&amp;Drain</source>
        <translation>&amp;Auslaufen lassen</translation>
    </message>
    <message>
        <source>Take no new board; close once the updates under way have finished</source>
        <translation>Keine neue Platine annehmen; schließen, sobald die laufenden Updates beendet sind</translation>
    </message>
    <message>
        <source>NAVIRO2 station</source>
        <translation>NAVIRO2-Station</translation>
    </message>
    <message>
        <source>%1 - NAVIRO2 station</source>
        <translation>%1 – NAVIRO2-Station</translation>
    </message>
    <message>
        <source>image %1, SHA-256 %2</source>
        <translation>Image %1, SHA-256 %2</translation>
    </message>
    <message>
        <source>%1 boards/h</source>
        <translation>%1 Platinen/h</translation>
    </message>
    <message>
        <source>– boards/h</source>
        <translation>– Platinen/h</translation>
    </message>
    <message>
        <source>PASS %1   FAIL %2   %3   slots %4 of %5</source>
        <translation>OK %1   FEHLER %2   %3   Steckplätze %4 von %5</translation>
    </message>
    <message>
        <source>Records cannot be written (%1): %2 wait; no new board is taken until they are written.</source>
        <translation>Einträge können nicht geschrieben werden (%1): %2 warten; bis sie geschrieben sind, wird keine neue Platine angenommen.</translation>
    </message>
    <message>
        <source>Draining: no new board is taken; the station closes when the updates under way have finished.</source>
        <translation>Auslaufen: Es wird keine neue Platine angenommen; die Station schließt, sobald die laufenden Updates beendet sind.</translation>
    </message>
    <message numerus="yes">
        <source>%n label(s) waiting for their boards:</source>
        <translation>
            <numerusform>%n Etikett wartet auf seine Platine:</numerusform>
            <numerusform>%n Etiketten warten auf ihre Platinen:</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n record(s) wait for delivery to the factory&apos;s system (the check-out).</source>
        <translation>
            <numerusform>%n Protokoll wartet auf die Übergabe an das Werkssystem (Check-out).</numerusform>
            <numerusform>%n Protokolle warten auf die Übergabe an das Werkssystem (Check-out).</numerusform>
        </translation>
    </message>
    <message>
        <source>Scan a label</source>
        <translation>Etikett scannen</translation>
    </message>
    <message>
        <source>for the next board</source>
        <translation>für die nächste Platine</translation>
    </message>
    <message>
        <source>for slot %1</source>
        <translation>für Steckplatz %1</translation>
    </message>
    <message>
        <source>Operator</source>
        <translation>Bediener</translation>
    </message>
    <message>
        <source>Lot</source>
        <translation>Los</translation>
    </message>
    <message>
        <source>Work order</source>
        <translation>Arbeitsauftrag</translation>
    </message>
    <message>
        <source>Restart the station: %1. No new board is taken until then.</source>
        <translation>Station neu starten: %1. Bis dahin wird keine neue Platine angenommen.</translation>
    </message>
</context>
<context>
    <name>SupervisorWindow</name>
    <message>
        <source>%1 - NAVIRO2 stations</source>
        <translation>%1 - NAVIRO2-Stationen</translation>
    </message>
    <message>
        <source>Stations on %1, read-only</source>
        <translation>Stationen auf %1, nur lesend</translation>
    </message>
    <message>
        <source>before this window</source>
        <translation>vor diesem Fenster</translation>
    </message>
    <message>
        <source>%1 stopped; last heard at %2</source>
        <translation>%1 wurde beendet; zuletzt gehört um %2</translation>
    </message>
    <message>
        <source>%1 is offline (it ended without stopping); last heard at %2</source>
        <translation>%1 ist offline (ohne Beenden abgebrochen); zuletzt gehört um %2</translation>
    </message>
    <message>
        <source>%1 has said nothing since %2</source>
        <translation>%1 meldet sich seit %2 nicht mehr</translation>
    </message>
    <message>
        <source>Stations on %1; commands go to them through the broker</source>
        <translation>Stationen auf %1; Befehle gehen über den Broker an sie</translation>
    </message>
    <message>
        <source>%1 refused: %2</source>
        <translation>%1 abgelehnt: %2</translation>
    </message>
    <message>
        <source>%1: no answer from the station (the broker drops a command this user may not send)</source>
        <translation>%1: keine Antwort von der Station (der Broker verwirft einen Befehl, den dieser Benutzer nicht senden darf)</translation>
    </message>
</context>
</TS>
