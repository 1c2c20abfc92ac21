#pragma once

#include <QSslConfiguration>
#include <QString>
#include <QTcpServer>

// A listening socket whose connections speak TLS from their first byte once credentials are
// loaded, and plain TCP otherwise. The HTTP layer reads and writes plaintext either way.
class TlsServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit TlsServer(QObject* parent = nullptr);

    // PEM files: the server's certificate (intermediates may follow it) and its unencrypted key.
    bool loadCredentials(const QString& certificateFile, const QString& keyFile, QString* error);
    bool usesTls() const { return tls; }

signals:
    // A client gave up the handshake (it refused our certificate, or spoke something else).
    void handshakeFailed(const QString& peer, const QString& reason);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSslConfiguration configuration;
    bool tls = false;
};
