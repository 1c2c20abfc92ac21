<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>CommandQueue</name>
    <message>
        <source>Started</source>
        <translation>Started</translation>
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
        <translation>Tests Run</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>Unknown</translation>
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
        <translation>Next Test</translation>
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
        <translation>System Code</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Network</translation>
    </message>
    <message>
        <source>Local IP Address</source>
        <translation>Local IP Address</translation>
    </message>
    <message>
        <source>Local MAC Address</source>
        <translation>Local MAC Address</translation>
    </message>
    <message>
        <source>Gateway IP Address</source>
        <translation>Gateway IP Address</translation>
    </message>
    <message>
        <source>Gateway MAC Address</source>
        <translation>Gateway MAC Address</translation>
    </message>
    <message>
        <source>&amp;Show %1</source>
        <translation>&amp;Show %1</translation>
    </message>
    <message>
        <source>&amp;Copy System Code to Clipboard</source>
        <translation>&amp;Copy System Code to Clipboard</translation>
    </message>
    <message>
        <source>&amp;Launch pre-qualification test</source>
        <translation>&amp;Launch pre-qualification test</translation>
    </message>
    <message>
        <source>Testing...</source>
        <translation>Testing...</translation>
    </message>
    <message>
        <source>&amp;Quit %1</source>
        <translation>&amp;Quit %1</translation>
    </message>
    <message>
        <source>Connected and ready</source>
        <translation>Connected and ready</translation>
    </message>
    <message>
        <source>Disconnected. %1</source>
        <translation>Disconnected. %1</translation>
    </message>
    <message>
        <source>Disconnected, reattempt at %1
Error Code %2</source>
        <translation>Disconnected, reattempt at %1
Error Code %2</translation>
    </message>
    <message>
        <source>Disabled</source>
        <translation>Disabled</translation>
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
        <translation>Zuno View has been updated</translation>
    </message>
    <message>
        <source>this blog post</source>
        <translation>this blog post</translation>
    </message>
    <message>
        <source>We&apos;ve rebranded Zuno View to Ovra Network Test, read %1 to learn more.</source>
        <translation>We&apos;ve rebranded Zuno View to Ovra Network Test, read %1 to learn more.</translation>
    </message>
    <message>
        <source>Okay</source>
        <translation>Okay</translation>
    </message>
</context>
<context>
    <name>Zova</name>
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
</TS>
