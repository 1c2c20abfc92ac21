#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

class QUdpSocket;

// A minimal authoritative DNS server on one loopback address, for tests: answers A and SRV
// questions from its own table (NXDOMAIN for unknown names), counts every question it receives,
// and can stay silent or hold its answers until told to send them.
class DnsResponder : public QObject
{
    Q_OBJECT
public:
    enum class Mode { Answer, Silent, Hold };

    explicit DnsResponder(QObject* parent = nullptr);
    ~DnsResponder() override;

    // Binds address:port (port 53 needs root: name servers are asked on the standard port only).
    bool start(const QHostAddress& address, quint16 port = 53, QString* why = nullptr);
    QHostAddress address() const { return boundAddress; }

    void addA(const QString& name, const QHostAddress& address);
    void addSrv(const QString& name, const QString& target, quint16 priority, quint16 weight, quint16 port);
    void setMode(Mode mode) { currentMode = mode; }
    // Sends the answers kept back in Hold mode.
    void releaseHeld();

    // Questions received for name (any name when empty) of the given type (any when 0).
    int questions(const QString& name = QString(), int type = 0) const;
    QStringList questionLog() const { return log; }

private:
    struct Srv
    {
        QString target;
        quint16 priority, weight, port;
    };
    struct Held
    {
        QByteArray answer;
        QHostAddress peer;
        quint16 peerPort;
    };

    void readPending();
    QByteArray answerFor(const QByteArray& query, QString* name, int* type) const;

    QUdpSocket* socket = nullptr;
    QHostAddress boundAddress;
    Mode currentMode = Mode::Answer;
    QHash<QString, QList<QHostAddress>> aRecords;
    QHash<QString, QList<Srv>> srvRecords;
    QList<QPair<QString, int>> received;
    QStringList log;
    QList<Held> held;
};
