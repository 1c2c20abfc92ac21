<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>CommandQueue</name>
    <message>
        <source>Started</source>
        <translation>Gestartet</translation>
    </message>
</context>
<context>
    <name>CustomerMainWindow</name>
    <message>
        <source>Ovra Network Test</source>
        <translation>Ovra Network Test</translation>
    </message>
    <message>
        <source>Network Test</source>
        <translation>Network Test</translation>
    </message>
    <message>
        <source>Test</source>
        <translation>Test</translation>
    </message>
    <message>
        <source>Tests Run</source>
        <translation>Letzter Testlauf</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>Unbekannt</translation>
    </message>
    <message>
        <source>DNS</source>
        <translation>DNS</translation>
    </message>
    <message>
        <source>Ping</source>
        <translation>Ping</translation>
    </message>
    <message>
        <source>Next Test</source>
        <translation>Nächster Test</translation>
    </message>
    <message>
        <source>System</source>
        <translation>System</translation>
    </message>
    <message>
        <source>Passphrase</source>
        <translation>Passphrase</translation>
    </message>
    <message>
        <source>System Code</source>
        <translation>Systemcode</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Netzwerk</translation>
    </message>
    <message>
        <source>Local IP Address</source>
        <translation>Lokale IP-Adresse</translation>
    </message>
    <message>
        <source>Local MAC Address</source>
        <translation>Lokale MAC-Adresse</translation>
    </message>
    <message>
        <source>Gateway IP Address</source>
        <translation>Gateway-IP-Adresse</translation>
    </message>
    <message>
        <source>Gateway MAC Address</source>
        <translation>Gateway-MAC-Adresse</translation>
    </message>
    <message>
        <source>&amp;Show %1</source>
        <translation>%1 &amp;anzeigen</translation>
    </message>
    <message>
        <source>&amp;Copy System Code to Clipboard</source>
        <translation>System&amp;code in die Zwischenablage kopieren</translation>
    </message>
    <message>
        <source>&amp;Launch pre-qualification test</source>
        <translation>&amp;Vorqualifizierungstest starten</translation>
    </message>
    <message>
        <source>Testing...</source>
        <translation>Wird geprüft...</translation>
    </message>
    <message>
        <source>&amp;Quit %1</source>
        <translation>%1 &amp;beenden</translation>
    </message>
    <message>
        <source>Connected and ready</source>
        <translation>Verbunden und bereit</translation>
    </message>
    <message>
        <source>Disconnected. %1</source>
        <translation>Getrennt. %1</translation>
    </message>
    <message>
        <source>Disconnected, reattempt at %1
Error Code %2</source>
        <translation>Getrennt, neuer Versuch um %1
Fehlercode %2</translation>
    </message>
    <message>
        <source>Disabled</source>
        <translation>Deaktiviert</translation>
    </message>
</context>
<context>
    <name>OvraRebrandingDialog</name>
    <message>
        <source>Ovra Network Test</source>
        <translation>Ovra Network Test</translation>
    </message>
    <message>
        <source>Zuno View has been updated</source>
        <translation>Zuno View wurde aktualisiert</translation>
    </message>
    <message>
        <source>this blog post</source>
        <translation>diesem Blogbeitrag</translation>
    </message>
    <message>
        <source>We&apos;ve rebranded Zuno View to Ovra Network Test, read %1 to learn more.</source>
        <translation>Aus Zuno View ist Ovra Network Test geworden. Mehr dazu erfahren Sie in %1.</translation>
    </message>
    <message>
        <source>Okay</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>Zova</name>
    <message>
        <source>Done</source>
        <translation>Fertig</translation>
    </message>
    <message>
        <source>Error %1: %2</source>
        <translation>Fehler %1: %2</translation>
    </message>
    <message>
        <source>Error %1</source>
        <translation>Fehler %1</translation>
    </message>
</context>
</TS>
