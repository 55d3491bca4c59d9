#pragma once

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

// A loopback peer that keeps a request going: it writes the start of an answer (whose
// body never comes) one byte at a time, so no idle time-out ends the request.
class TricklingPeer : public QTcpServer {
public:
    explicit TricklingPeer(int intervalMs)
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this, intervalMs] {
            QTcpSocket *socket = nextPendingConnection();
            ++connections;
            connect(&m_dripping, &QTimer::timeout, socket, [this, socket] {
                socket->write(m_left.left(1));
                m_left.remove(0, 1);
            });
            m_dripping.start(intervalMs);
        });
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(serverPort())); }
    // Bytes of the answer written so far.
    qsizetype written() const { return answer.size() - m_left.size(); }

    const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    int connections = 0;

private:
    QByteArray m_left = answer;
    QTimer m_dripping;
};
