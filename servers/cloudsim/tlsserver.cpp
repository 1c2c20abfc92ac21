/*
 * Loads PEM credentials into a server that otherwise behaves as a plain QTcpServer, and once they
 * are loaded wraps each accepted descriptor in a QSslSocket that starts the server handshake
 * before it is queued. loadCredentials must succeed before connections arrive for them to use TLS;
 * a failed load leaves the server on plain TCP. The pending socket is handed to the caller at
 * once, and a handshake failure is reported through handshakeFailed with the peer address captured
 * beforehand.
 */
#include "tlsserver.h"

#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

namespace {
bool readFile(const QString& name, QByteArray* data, QString* error)
{
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(name, file.errorString());
        return false;
    }
    // Certificates and keys are a few kilobytes; a chain of a dozen still fits.
    *data = file.read(1024 * 1024);
    return true;
}
} // namespace

TlsServer::TlsServer(QObject* parent) : QTcpServer(parent)
{
}

bool TlsServer::loadCredentials(const QString& certificateFile, const QString& keyFile, QString* error)
{
    if (!QSslSocket::supportsSsl()) {
        *error = QStringLiteral("this Qt has no TLS support (%1)").arg(QSslSocket::sslLibraryVersionString());
        return false;
    }
    QByteArray data;
    if (!readFile(certificateFile, &data, error))
        return false;
    // Every certificate in the file is kept in file order, so a leaf followed by intermediates
    // becomes the chain sent to clients.
    const QList<QSslCertificate> chain = QSslCertificate::fromData(data, QSsl::Pem);
    if (chain.isEmpty()) {
        *error = QStringLiteral("no PEM certificate in %1").arg(certificateFile);
        return false;
    }
    if (!readFile(keyFile, &data, error))
        return false;
    QSslKey key;
    // The key type is unknown, so each algorithm is tried in turn and the first one that parses
    // wins.
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        key = QSslKey(data, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    if (key.isNull()) {
        *error = QStringLiteral("no unencrypted PEM private key (RSA, EC or DSA) in %1").arg(keyFile);
        return false;
    }
    // The defaults are copied, so only the chain, the key and the TLS 1.2 floor differ from Qt's
    // usual settings; tls is set last, so a failure anywhere above leaves the server on plain TCP.
    configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    tls = true;
    return true;
}

void TlsServer::incomingConnection(qintptr descriptor)
{
    if (!tls) {
        QTcpServer::incomingConnection(descriptor);
        return;
    }
    auto* socket = new QSslSocket(this);
    // If the descriptor cannot be adopted, the connection is dropped without being queued.
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(configuration);
    // The address is gone once the failed handshake has closed the socket.
    const QString peer =
        socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort());
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this, socket, peer](QAbstractSocket::SocketError e) {
                if (e == QAbstractSocket::SslHandshakeFailedError)
                    emit handshakeFailed(peer, socket->errorString());
            });
    socket->startServerEncryption();
    // The socket is queued while the handshake is still running, so nextPendingConnection returns
    // it before encryption has finished.
    addPendingConnection(socket);
}
