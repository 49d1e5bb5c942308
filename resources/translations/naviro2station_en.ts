<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>StationWindow</name>
    <message numerus="yes">
        <source>%n record(s) wait for delivery to the factory&apos;s system (the check-out).</source>
        <translation>
            <numerusform>%n record waits for delivery to the factory&apos;s system (the check-out).</numerusform>
            <numerusform>%n records wait for delivery to the factory&apos;s system (the check-out).</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n label(s) waiting for their boards:</source>
        <translation>
            <numerusform>%n label waiting for its board:</numerusform>
            <numerusform>%n labels waiting for their boards:</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n update(s) under way would be stopped and recorded as interrupted.</source>
        <translation>
            <numerusform>%n update under way would be stopped and recorded as interrupted.</numerusform>
            <numerusform>%n updates under way would be stopped and recorded as interrupted.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Stop %n update(s) and close</source>
        <translation>
            <numerusform>Stop %n update and close</numerusform>
            <numerusform>Stop %n updates and close</numerusform>
        </translation>
    </message>
</context>
</TS>
