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
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QByteArray request = QByteArrayLiteral("raise\n");
const QByteArray reply = QByteArrayLiteral("raised\n");
// What the holder of the lock writes in the lock file once it knows whether later starts
// can reach it; the file is empty while it starts.
const QByteArray listening = QByteArrayLiteral("listening\n");
const QByteArray notListening = QByteArrayLiteral("not listening\n");

QByteArray holderState(int fd)
{
    char buffer[32];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

// Best effort: a lock file opened for reading only keeps what it holds, and a later
// start then falls back to trying the socket.
void setHolderState(int fd, const QByteArray &state)
{
    if (::ftruncate(fd, 0) != 0 || state.isEmpty())
        return;
    if (::pwrite(fd, state.constData(), static_cast<size_t>(state.size()), 0) < 0) {
        // Left empty: a later start tries the socket.
    }
}

// Why a lock could not be taken, and what the person can do about it.
LaunchFailure lockFailure(const QString &lockPath, int error, bool locking)
{
    const QString file = QDir::toNativeSeparators(lockPath);
    const QString role = SingleInstance::tr("the file that keeps two Tamsel windows from writing your journal at once");
    struct stat info {};
    const bool exists = ::lstat(QFile::encodeName(lockPath).constData(), &info) == 0;
    QString what;
    QString remedy = SingleInstance::tr("Remove %1 (Tamsel makes it anew) and start Tamsel again.").arg(file);
    if (locking) {
        what = SingleInstance::tr("%1, %2, cannot be locked: the disk that holds it may not support locks.").arg(file, role);
        remedy += u' ' + SingleInstance::tr("If this comes back, keep your journal on a disk that does.");
    } else if (error == ELOOP) {
        what = SingleInstance::tr("%1 is a symbolic link where Tamsel keeps %2.").arg(file, role);
    } else if (exists) {
        what = SingleInstance::tr("Tamsel may not open %1, %2; it may belong to another user, left by a start as "
                                  "administrator.")
                   .arg(file, role);
    } else {
        what = SingleInstance::tr("Tamsel cannot make %1, %2.").arg(file, role);
        remedy = SingleInstance::tr("Check that the folder %1 belongs to you and that you may write in it, then start "
                                    "Tamsel again.")
                     .arg(QDir::toNativeSeparators(QFileInfo(lockPath).absolutePath()));
    }
    const QString kept =
        SingleInstance::tr("So that two windows never write over each other, your journal was left unopened and unchanged.");
    return {what + u' ' + kept + u' ' + remedy, QString::fromLocal8Bit(std::strerror(error))};
}
} // namespace

SingleInstance::SingleInstance(QObject *parent) : QObject(parent) {}

SingleInstance::~SingleInstance()
{
    delete m_server;
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

// Named after the journal's resolved path, so that each journal has its own and every path
// that reaches it (through a linked folder) the same.
QString SingleInstance::serverName(const QString &journalPath)
{
    const QFileInfo journal(journalPath);
    const QString folder = QFileInfo(journal.absolutePath()).canonicalFilePath();
    const QString resolved = folder.isEmpty() ? journal.absoluteFilePath() : QDir(folder).filePath(journal.fileName());
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    const QByteArray digest = QCryptographicHash::hash(resolved.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QDir(runtime).filePath(QStringLiteral("tamsel-") + QString::fromLatin1(digest.left(16)));
}

SingleInstance::Outcome SingleInstance::claim()
{
    QString path;
    try {
        path = Launch::journalPath();
        createPrivateFolder(QFileInfo(path).absolutePath());
    } catch (const std::exception &error) {
        // Without the folder there is no lock; start-up would fail the same way.
        m_problem = Launch::describe(error, path);
        return Outcome::refused;
    }
    return claim(path);
}

SingleInstance::Outcome SingleInstance::claim(const QString &journalPath)
{
    const QString lockPath = journalPath + QStringLiteral(".lock");
    const QByteArray lockName = QFile::encodeName(lockPath);
    // Not inherited by what the application starts (a file manager), which could outlive it.
    int fd = ::open(lockName.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    int error = errno;
    if (fd < 0 && error != ELOOP) {
        fd = ::open(lockName.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // A file that is not there could not be made: that is the reason to give.
        if (errno != ENOENT)
            error = errno;
    }
    if (fd < 0) {
        m_problem = lockFailure(lockPath, error, false);
        return Outcome::refused;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        Outcome outcome = Outcome::refused;
        if (error == EWOULDBLOCK)
            outcome = handOver(serverName(journalPath), fd);
        else
            m_problem = lockFailure(lockPath, error, true);
        ::close(fd);
        return outcome;
    }
    m_lockFd = fd;
    // What a process that held the lock before wrote is no longer true.
    setHolderState(fd, {});
    setHolderState(fd, listen(serverName(journalPath)) ? listening : notListening);
    return Outcome::first;
}

bool SingleInstance::listen(const QString &name)
{
    // Holding the lock, any socket of that name is a dead process's.
    QLocalServer::removeServer(name);
    m_server = new QLocalServer;
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(name))
        return false;
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { answer(socket); });
            answer(socket);
        }
    });
    return true;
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

SingleInstance::Outcome SingleInstance::handOver(const QString &name, int lockFd)
{
    // The running one may be between taking the lock and listening.
    QLocalSocket socket;
    QDeadlineTimer connectBy(connectMilliseconds);
    for (;;) {
        // It could not listen: it runs, but no start can reach it.
        if (holderState(lockFd) == notListening)
            return Outcome::openElsewhere;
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
