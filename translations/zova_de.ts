<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>Zova</name>
    <message>
        <source>Started</source>
        <translation>Gestartet</translation>
    </message>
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
<context>
    <name>CustomerMainWindow</name>
    <message>
        <source>Connecting...</source>
        <translation>Verbindung wird aufgebaut...</translation>
    </message>
    <message>
        <source>Show</source>
        <translation>Anzeigen</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>System code: %1</source>
        <translation>Systemcode: %1</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Verbunden</translation>
    </message>
    <message>
        <source>Not connected: %1</source>
        <translation>Nicht verbunden: %1</translation>
    </message>
    <message>
        <source>Periodic testing is off</source>
        <translation>Regelmäßige Tests sind aus</translation>
    </message>
    <message>
        <source>Next periodic test: %1</source>
        <translation>Nächster regelmäßiger Test: %1</translation>
    </message>
    <message>
        <source>Local: %1 (%2)  Gateway: %3 (%4)</source>
        <translation>Lokal: %1 (%2)  Gateway: %3 (%4)</translation>
    </message>
    <message>
        <source>Last result: %1</source>
        <translation>Letztes Ergebnis: %1</translation>
    </message>
    <message>
        <source>Paused by the service (Error Code %1), next check in %2 s</source>
        <translation>Vom Dienst pausiert (Fehlercode %1), nächste Prüfung in %2 s</translation>
    </message>
</context>
</TS>
