#include "SingleInstance.h"

#include "Launch.h"
#include "journal/Folders.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
const QByteArray request = QByteArrayLiteral("raise\n");
const QByteArray reply = QByteArrayLiteral("raised\n");

// Named after the journal, so that each journal has its own.
QString serverName(const QString &journalPath)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    const QByteArray digest =
        QCryptographicHash::hash(QFileInfo(journalPath).absoluteFilePath().toUtf8(), QCryptographicHash::Sha256).toHex();
    return QDir(folder).filePath(QStringLiteral("tamsel-") + QString::fromLatin1(digest.left(16)));
}
} // namespace

SingleInstance::SingleInstance(QObject *parent) : QObject(parent) {}

SingleInstance::~SingleInstance()
{
    delete m_server;
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

SingleInstance::Outcome SingleInstance::claim()
{
    QString path;
    try {
        path = Launch::journalPath();
        createPrivateFolder(QFileInfo(path).absolutePath());
    } catch (const std::exception &) {
        return Outcome::first;
    }
    return claim(path);
}

SingleInstance::Outcome SingleInstance::claim(const QString &journalPath)
{
    const QByteArray lockPath = QFile::encodeName(journalPath + QStringLiteral(".lock"));
    // Not inherited by what the application starts (a file manager), which could outlive it.
    int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        fd = ::open(lockPath.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Outcome::first;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        // A file system without locks guards nothing; start-up goes on.
        return held ? handOver(serverName(journalPath)) : Outcome::first;
    }
    m_lockFd = fd;
    listen(serverName(journalPath));
    return Outcome::first;
}

void SingleInstance::listen(const QString &name)
{
    // Holding the lock, any socket of that name is a dead process's.
    QLocalServer::removeServer(name);
    m_server = new QLocalServer;
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(name))
        return;
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { answer(socket); });
            answer(socket);
        }
    });
}

void SingleInstance::answer(QLocalSocket *socket)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > request.size())
            socket->abort();
        return;
    }
    if (socket->readLine(request.size() + 1) == request) {
        emit raiseRequested();
        socket->write(reply);
        socket->flush();
    }
    socket->disconnectFromServer();
}

SingleInstance::Outcome SingleInstance::handOver(const QString &name)
{
    // The running one may be between taking the lock and listening.
    QLocalSocket socket;
    QDeadlineTimer connectBy(connectMilliseconds);
    for (;;) {
        socket.connectToServer(name);
        if (socket.waitForConnected(static_cast<int>(connectBy.remainingTime())))
            break;
        if (connectBy.hasExpired())
            return Outcome::unreachable;
        QThread::msleep(50);
    }
    socket.write(request);
    socket.flush();
    QDeadlineTimer answerBy(answerMilliseconds);
    while (!socket.canReadLine()) {
        if (answerBy.hasExpired() || !socket.waitForReadyRead(static_cast<int>(answerBy.remainingTime())))
            return Outcome::unreachable;
    }
    return socket.readLine(reply.size() + 1) == reply ? Outcome::handedOver : Outcome::unreachable;
}
