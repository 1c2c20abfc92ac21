#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// The SIP ALG exchange as literal text, the one reference for the agent's INVITE and the
// server's replies in both sides' tests. Variable parts are written {NAME}; {LEN} stands for the
// length of the body after the blank line and is filled in by fill().
namespace SipWire {

// The agent's INVITE to {S}:{SP} from {L}:{P}.
inline const char* const invite = "INVITE sip:vykc@{S}:{SP} SIP/2.0\r\n"
                                  "Via: SIP/2.0/UDP {L}:{P};branch=z9hG4bK{BRANCH}\r\n"
                                  "Max-Forwards: 70\r\n"
                                  "To: <sip:vyks-sip-test@{S}:{SP}>\r\n"
                                  "From: \"ZOVA\" <sip:vykc@{DOMAIN}>;tag=ZoVaFr0MT4G\r\n"
                                  "Call-ID: {CALL}@{L}\r\n"
                                  "CSeq: 1 INVITE\r\n"
                                  "Content-Type: application/sdp\r\n"
                                  "Content-Length: {LEN}\r\n"
                                  "\r\n"
                                  "v=0\r\n"
                                  "o=vykc-sip-test {T1} {T2} IN IP4 {L}\r\n"
                                  "s=-\r\n"
                                  "c=IN IP4 {L}\r\n"
                                  "m=audio 12345 RTP/AVP 8 0 3 101\r\n"
                                  "a=rtpmap:8 PCMA/8000\r\n";

// The server's 200 OK to that INVITE when it arrived from {SRC}:{SRCPORT}.
inline const char* const ok =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP {L}:{P};received={SRC};branch=z9hG4bK{BRANCH};rport={SRCPORT}\r\n"
    "From: \"ZOVA\" <sip:vykc@{DOMAIN}>;tag=ZoVaFr0MT4G\r\n"
    "To: <sip:vyks-sip-test@{S}:{SP}>;tag={TAG}\r\n"
    "Call-ID: {CALL}@{L}\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:vyks-sip-test@{S}:{SP}>\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: {LEN}\r\n"
    "\r\n"
    "v=0\r\n"
    "o=ovra-reflector {SESSION} {SESSION} IN IP4 {S}\r\n"
    "s=-\r\n"
    "c=IN IP4 {S}\r\n"
    "t=0 0\r\n"
    "m=audio 5004 RTP/AVP 8\r\n"
    "a=rtpmap:8 PCMA/8000\r\n";

// The server's reports: {B64} is the base64 of the INVITE as it arrived, of the 200 OK as sent.
inline const char* const report101 = "SIP/2.0 101 Request Reflected\r\n"
                                     "Call-ID: {CALL}@{L}\r\n"
                                     "CSeq: 1 INVITE\r\n"
                                     "X-Request-Base64: {B64}\r\n"
                                     "Content-Length: 0\r\n"
                                     "\r\n";
inline const char* const report102 = "SIP/2.0 102 Response Reflected\r\n"
                                     "Call-ID: {CALL}@{L}\r\n"
                                     "CSeq: 1 INVITE\r\n"
                                     "X-Response-Base64: {B64}\r\n"
                                     "Content-Length: 0\r\n"
                                     "\r\n";

inline QByteArray fill(const char* text, const QHash<QString, QString>& values)
{
    QString out = QString::fromLatin1(text);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        out.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value());
    const int blank = out.indexOf(QLatin1String("\r\n\r\n"));
    if (blank >= 0)
        out.replace(QLatin1String("{LEN}"), QString::number(out.size() - blank - 4));
    return out.toLatin1();
}

} // namespace SipWire
