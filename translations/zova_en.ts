<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>Zova</name>
    <message>
        <source>Started</source>
        <translation>Started</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Done</translation>
    </message>
    <message>
        <source>Error %1: %2</source>
        <translation>Error %1: %2</translation>
    </message>
    <message>
        <source>Error %1</source>
        <translation>Error %1</translation>
    </message>
</context>
<context>
    <name>CustomerMainWindow</name>
    <message>
        <source>Connecting...</source>
        <translation>Connecting...</translation>
    </message>
    <message>
        <source>Show</source>
        <translation>Show</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>System code: %1</source>
        <translation>System code: %1</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Connected</translation>
    </message>
    <message>
        <source>Not connected: %1</source>
        <translation>Not connected: %1</translation>
    </message>
    <message>
        <source>Periodic testing is off</source>
        <translation>Periodic testing is off</translation>
    </message>
    <message>
        <source>Next periodic test: %1</source>
        <translation>Next periodic test: %1</translation>
    </message>
    <message>
        <source>Local: %1 (%2)  Gateway: %3 (%4)</source>
        <translation>Local: %1 (%2)  Gateway: %3 (%4)</translation>
    </message>
    <message>
        <source>Last result: %1</source>
        <translation>Last result: %1</translation>
    </message>
    <message>
        <source>Paused by the service (Error Code %1), next check in %2 s</source>
        <translation>Paused by the service (Error Code %1), next check in %2 s</translation>
    </message>
</context>
</TS>
