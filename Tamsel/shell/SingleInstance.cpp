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
#include <csignal>
#include <cstring>
#include <optional>
#include <utility>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {
const QByteArray request = QByteArrayLiteral("raise\n");
const QByteArray reply = QByteArrayLiteral("raised\n");
// What the holder of the lock writes in the lock file once it knows whether later starts
// can reach it, and where: "listening <socket path>". The file is empty while it starts.
const QByteArray listening = QByteArrayLiteral("listening");
const QByteArray notListening = QByteArrayLiteral("not listening\n");

QByteArray holderState(int fd)
{
    if (fd < 0)
        return {};
    char buffer[4096];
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

// The device of the file system that holds the mount `mountId`, as /proc/self/mountinfo
// gives it ("36 25 0:40 / /home rw - btrfs /dev/vda2 rw": the mount's id, its parent's, then
// the device in decimal); `statDevice` where the mount is not listed.
std::pair<quint64, quint64> fileSystemOf(const QByteArray &mountinfo, quint64 mountId, dev_t statDevice)
{
    for (const QByteArray &line : mountinfo.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 3 || fields.at(0).toULongLong() != mountId)
            continue;
        const QList<QByteArray> device = fields.at(2).split(':');
        bool majorRead = false, minorRead = false;
        const quint64 fsMajor = device.value(0).toULongLong(&majorRead);
        const quint64 fsMinor = device.value(1).toULongLong(&minorRead);
        if (device.size() == 2 && majorRead && minorRead)
            return {fsMajor, fsMinor};
        break;
    }
    return {major(statDevice), minor(statDevice)};
}

// The process that a lock table (/proc/locks, or the "lock:" lines of a descriptor's
// fdinfo) lists as holding a lock on the file `inode` of the file system `device`: 0 when
// it is no longer known, nothing when no lock on it is listed.
// "1: FLOCK  ADVISORY  WRITE 1234 00:28:5678 0 EOF", the device in hexadecimal; a waiter's
// line has "->" after the number. Only flock's locks keep a start out.
std::optional<pid_t> lockListed(const QByteArray &locks, std::pair<quint64, quint64> device, quint64 inode)
{
    for (const QByteArray &line : locks.split('\n')) {
        QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.value(0) == "lock:")
            fields.removeFirst();
        if (fields.size() < 6 || fields.at(1) != "FLOCK")
            continue;
        const QList<QByteArray> file = fields.at(5).split(':');
        bool read[3] = {};
        const bool same = file.size() == 3 && file.at(0).toULongLong(&read[0], 16) == device.first
                          && file.at(1).toULongLong(&read[1], 16) == device.second
                          && file.at(2).toULongLong(&read[2]) == inode;
        if (same && read[0] && read[1] && read[2]) {
            const long pid = fields.at(4).toLong();
            return pid > 0 ? static_cast<pid_t>(pid) : 0;
        }
    }
    return std::nullopt;
}

// Whether one of the process's descriptors holds the lock: nothing when that cannot be
// read (another user's process, or one that /proc hides from this user).
std::optional<bool> holdsInDescriptors(pid_t pid, std::pair<quint64, quint64> device, quint64 inode)
{
    const QDir fdinfo(QStringLiteral("/proc/%1/fdinfo").arg(pid));
    if (!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)))
        // Gone, or hidden (/proc mounted with hidepid): a process that is there still
        // answers a signal, if only that this user may not send it one.
        return ::kill(pid, 0) == 0 || errno == EPERM ? std::nullopt : std::optional<bool>(false);
    if (!fdinfo.isReadable())
        return std::nullopt;
    for (const QString &descriptor : fdinfo.entryList(QDir::Files)) {
        QFile info(fdinfo.filePath(descriptor));
        if (!info.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = info.readAll();
        if (text.contains("lock:") && lockListed(text, device, inode))
            return true;
    }
    return false;
}

// The process that holds the lock that the kernel lists as taken by `taker`. The taker may
// have ended and left it in another's descriptor (a script's `flock 9` leaves it to the
// shell), its number perhaps given to another process since: then a process of those this
// user may read that has it. 0 when none is found.
pid_t descriptorHolder(pid_t taker, std::pair<quint64, quint64> device, quint64 inode)
{
    if (taker > 0 && holdsInDescriptors(taker, device, inode) != std::optional<bool>(false))
        return taker;
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &process : processes) {
        bool isPid = false;
        const pid_t pid = static_cast<pid_t>(process.toLong(&isPid));
        if (isPid && pid != ::getpid() && holdsInDescriptors(pid, device, inode).value_or(false))
            return pid;
    }
    return 0;
}

// The process holding a lock on the file at `path` (itself, not what a link there names),
// as the kernel lists it; 0 when none is listed or the list cannot be read.
pid_t lockHolder(const QString &path)
{
    struct statx file {};
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &file)
        != 0)
        return 0;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return 0;
    QByteArray mounts;
    QFile mountinfo(QStringLiteral("/proc/self/mountinfo"));
    if ((file.stx_mask & STATX_MNT_ID) && mountinfo.open(QIODevice::ReadOnly))
        mounts = mountinfo.readAll();
    const std::pair<quint64, quint64> device =
        fileSystemOf(mounts, file.stx_mnt_id, makedev(file.stx_dev_major, file.stx_dev_minor));
    const std::optional<pid_t> taker = lockListed(locks.readAll(), device, file.stx_ino);
    return taker ? descriptorHolder(*taker, device, file.stx_ino) : 0;
}

// The user a process runs as, or -1 when that cannot be read.
qint64 ownerOf(pid_t pid)
{
    struct stat info {};
    const QByteArray path = "/proc/" + QByteArray::number(pid);
    return ::stat(path.constData(), &info) == 0 ? qint64(info.st_uid) : -1;
}

// What a process is called: its command name, or nothing when it cannot be read.
QString commandOf(pid_t pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed()) : QString();
}

const QString lockRole()
{
    return SingleInstance::tr("the file that keeps two Tamsel windows from writing your journal at once");
}

const QString keptClosed()
{
    return SingleInstance::tr(
        "So that two windows never write over each other, your journal was left unopened and unchanged.");
}

// Why a lock could not be taken, and what the person can do about it.
LaunchFailure lockFailure(const QString &lockPath, int error, bool locking)
{
    const QString file = QDir::toNativeSeparators(lockPath);
    const QString role = lockRole();
    struct stat info {};
    const bool exists = ::lstat(QFile::encodeName(lockPath).constData(), &info) == 0;
    QString detail = QString::fromLocal8Bit(std::strerror(error));
    // A disk that takes no writing is named as for the journal itself.
    if (!locking && (error == EROFS || error == ENOSPC || error == EDQUOT)) {
        const QString disk = Launch::diskRefusal(lockPath.chopped(int(qstrlen(".lock"))));
        if (!disk.isEmpty())
            return {disk, detail};
    }
    QString what;
    QString remedy = SingleInstance::tr("Remove %1 (Tamsel makes it anew) and start Tamsel again.").arg(file);
    if (locking) {
        what = SingleInstance::tr("%1, %2, cannot be locked: the disk that holds it may not support locks.").arg(file, role);
        remedy += u' ' + SingleInstance::tr("If this comes back, keep your journal on a disk that does.");
    } else if (error == ELOOP) {
        what = SingleInstance::tr("%1 is a symbolic link where Tamsel keeps %2.").arg(file, role);
    } else if (exists && !S_ISREG(info.st_mode)) {
        what = SingleInstance::tr("%1 is not an ordinary file where Tamsel keeps %2.").arg(file, role);
        detail = SingleInstance::tr("not an ordinary file");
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
    return {what + u' ' + keptClosed() + u' ' + remedy, detail};
}

// Why the journal's folder could not be locked.
LaunchFailure folderFailure(const QString &folderPath, int error, bool locking)
{
    const QString folder = QDir::toNativeSeparators(folderPath);
    const QString what =
        locking ? SingleInstance::tr("The folder %1, which holds your journal, cannot be locked: the disk that holds it "
                                     "may not support locks.")
                      .arg(folder)
                : SingleInstance::tr("Tamsel cannot open the folder %1, which holds your journal.").arg(folder);
    const QString remedy =
        locking ? SingleInstance::tr("Keep your journal on a disk that supports locks and start Tamsel again.")
                : SingleInstance::tr("Check that the folder %1 belongs to you and that you may open it, then start "
                                     "Tamsel again.")
                      .arg(folder);
    return {what + u' ' + keptClosed() + u' ' + remedy, QString::fromLocal8Bit(std::strerror(error))};
}

// The journal's folder (or lock file), `locked`, held by a program that is not Tamsel: by
// its command, or unknown (empty) when this user may not look at the process.
// Nothing is to be removed: the lock is the program's, and ends with it.
LaunchFailure heldByProgram(const QString &locked, pid_t holder, const QString &command)
{
    const QString process = QString::number(holder);
    const QString path = QDir::toNativeSeparators(locked);
    const QString used = locked.endsWith(QStringLiteral(".lock"))
                             ? SingleInstance::tr("%1, the lock file beside your journal").arg(path)
                             : SingleInstance::tr("%1, which holds your journal").arg(path);
    const QString what = command.isEmpty()
                             ? SingleInstance::tr("An unknown program (process %1) is using %2.").arg(process, used)
                             : SingleInstance::tr("Another program, %1 (process %2), is using %3.").arg(command, process, used);
    const QString closed = SingleInstance::tr(
        "So that nothing writes over your journal while that program uses it, Tamsel left it unopened and unchanged.");
    const QString remedy =
        command.isEmpty()
            ? SingleInstance::tr("Tamsel may not look at that process: it may belong to another user or to the "
                                 "system. Wait until it is done, or have an administrator quit it, then start Tamsel "
                                 "again.")
            : SingleInstance::tr("Wait until %1 is done, or quit it, then start Tamsel again.").arg(command);
    const QString executable = QFileInfo(QStringLiteral("/proc/%1/exe").arg(holder)).symLinkTarget();
    const QString detail = executable.isEmpty()
                               ? SingleInstance::tr("locked by process %1").arg(process)
                               : SingleInstance::tr("locked by process %1, %2").arg(process, executable);
    return {what + u' ' + closed + u' ' + remedy, detail};
}

// Where to ask the lock file's holder for its window: where it says it listens, else (it
// has not said yet, or its lock file is gone) the journal's usual socket. Nowhere when what
// it wrote names no socket that Tamsel would make: a path that is not absolute would be
// taken from the temporary folder.
std::optional<QString> recordedAddress(const QByteArray &state, const QString &journalPath)
{
    if (!state.endsWith('\n'))
        return SingleInstance::serverName(journalPath);
    const QByteArray line = state.chopped(1);
    if (!line.startsWith(listening + ' ') || line.contains('\n'))
        return std::nullopt;
    const QString path = QFile::decodeName(line.mid(listening.size() + 1));
    if (!QDir::isAbsolutePath(path) || QDir::cleanPath(path) != path)
        return std::nullopt;
    return path;
}

// Whether the process at the other end of `socket` is the lock's holder; with the holder
// not known, any process of this user.
bool isHolder(const QLocalSocket &socket, pid_t holder)
{
    struct ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == ::geteuid() && (holder <= 0 || peer.pid == holder);
}

// The lock file for reading what its holder wrote; -1 when it is missing, not an
// ordinary file or not readable. Never waits, whatever is in its place.
int openHolderState(const QString &lockPath)
{
    const int fd = ::open(QFile::encodeName(lockPath).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

SingleInstance::SingleInstance(QObject *parent) : QObject(parent) {}

SingleInstance::~SingleInstance()
{
    delete m_server;
    if (m_lockFd >= 0)
        ::close(m_lockFd);
    if (m_folderFd >= 0)
        ::close(m_folderFd);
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

pid_t SingleInstance::lockHolderIn(const QByteArray &locks, const QByteArray &mountinfo, quint64 mountId,
                                   dev_t statDevice, quint64 inode)
{
    return lockListed(locks, fileSystemOf(mountinfo, mountId, statDevice), inode).value_or(0);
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
    // The folder first: removing or replacing the lock file cannot let a second writer in.
    const QString folderPath = QFileInfo(journalPath).absolutePath();
    const int folder = ::open(QFile::encodeName(folderPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        m_problem = folderFailure(folderPath, errno, false);
        return Outcome::refused;
    }
    if (::flock(folder, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(folder);
        if (error == EWOULDBLOCK)
            return heldElsewhere(journalPath, QFileInfo(folderPath).canonicalFilePath());
        m_problem = folderFailure(folderPath, error, true);
        return Outcome::refused;
    }
    m_folderFd = folder;
    const Outcome outcome = claimLockFile(journalPath);
    if (outcome != Outcome::first) {
        ::close(m_folderFd);
        m_folderFd = -1;
    }
    return outcome;
}

// Holding the folder: the lock file beside the journal, which an older Tamsel may hold.
SingleInstance::Outcome SingleInstance::claimLockFile(const QString &journalPath)
{
    const QString lockPath = journalPath + QStringLiteral(".lock");
    const QByteArray lockName = QFile::encodeName(lockPath);
    // Not inherited by what the application starts (a file manager), which could outlive it.
    // Without waiting: a pipe in its place would block the opening for ever.
    int fd = ::open(lockName.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int error = errno;
    if (fd < 0 && error != ELOOP) {
        fd = ::open(lockName.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // A file that is not there could not be made: that is the reason to give.
        if (errno != ENOENT)
            error = errno;
    }
    if (fd < 0)
        return refuse(lockPath, lockFailure(lockPath, error, false));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return refuse(lockPath, lockFailure(lockPath, 0, false));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return heldElsewhere(journalPath, lockPath);
        return refuse(lockPath, lockFailure(lockPath, error, true));
    }
    m_lockFd = fd;
    // What a process that held the lock before wrote is no longer true.
    setHolderState(fd, {});
    if (listen(serverName(journalPath)))
        setHolderState(fd, listening + ' ' + QFile::encodeName(m_server->fullServerName()) + '\n');
    else
        setHolderState(fd, notListening);
    return Outcome::first;
}

SingleInstance::Outcome SingleInstance::refuse(const QString &lockPath, LaunchFailure problem)
{
    // Removing a file that a running Tamsel holds would let a second writer in.
    if (lockHolder(lockPath) > 0)
        return heldElsewhere(QString(lockPath).chopped(int(qstrlen(".lock"))), lockPath);
    m_problem = std::move(problem);
    return Outcome::refused;
}

SingleInstance::Outcome SingleInstance::heldElsewhere(const QString &journalPath, const QString &locked)
{
    const QString lockPath = journalPath + QStringLiteral(".lock");
    const pid_t holder = lockHolder(locked);
    const QString command = holder > 0 ? commandOf(holder) : QString();
    // A Tamsel holds the lock file beside the folder (unless someone removed it), and runs
    // under the name this one does (a holder not known may be one). A backup tool, a sync
    // client or a script may hold the folder too: the person is told which, never sent to
    // look for a window. A program under another name that holds the lock file alone may
    // be an older Tamsel: it is taken for one only when it answers as one, and another
    // user's is not asked, nor one that this user may not look at (hidden by /proc).
    const bool namedAsTamsel = holder <= 0 || command == commandOf(::getpid());
    const bool hidden = holder > 0 && command.isEmpty();
    const bool holdsLockFile = locked == lockPath || lockHolder(lockPath) == holder;
    const qint64 owner = holder > 0 ? ownerOf(holder) : -1;
    const bool anotherUsers = owner >= 0 && owner != qint64(::geteuid());
    if (!namedAsTamsel && (hidden || !holdsLockFile || anotherUsers)) {
        m_problem = heldByProgram(locked, holder, command);
        return Outcome::refused;
    }
    // Another user's Tamsel cannot be reached, nor should it be asked for its window.
    if (anotherUsers)
        return Outcome::otherUser;
    const int state = openHolderState(lockPath);
    const Outcome outcome = handOver(journalPath, state, holder);
    if (state >= 0)
        ::close(state);
    if (outcome == Outcome::openElsewhere && !namedAsTamsel) {
        m_problem = heldByProgram(locked, holder, command);
        return Outcome::refused;
    }
    return outcome;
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

SingleInstance::Outcome SingleInstance::handOver(const QString &journalPath, int lockFd, pid_t holder)
{
    // The running one may be between taking the lock and listening. It may have started
    // with another runtime folder: its lock file says where it listens.
    QLocalSocket socket;
    QDeadlineTimer connectBy(connectMilliseconds);
    for (;;) {
        const QByteArray state = holderState(lockFd);
        // It could not listen: it runs, but no start can reach it.
        if (state == notListening)
            return Outcome::openElsewhere;
        const std::optional<QString> name = recordedAddress(state, journalPath);
        if (name) {
            socket.connectToServer(*name);
            if (socket.waitForConnected(static_cast<int>(connectBy.remainingTime()))) {
                // Whatever listens there but the holder is not asked anything.
                if (isHolder(socket, holder))
                    break;
                socket.abort();
            }
        }
        // Nowhere to be reached, which says nothing of whether it works.
        if (connectBy.hasExpired())
            return Outcome::openElsewhere;
        QThread::msleep(50);
    }
    socket.write(request);
    socket.flush();
    QDeadlineTimer answerBy(answerMilliseconds);
    while (!socket.canReadLine()) {
        // Gone without Tamsel's answer, or saying more than it would.
        if (socket.state() != QLocalSocket::ConnectedState || socket.bytesAvailable() > reply.size())
            return Outcome::openElsewhere;
        if (answerBy.hasExpired())
            // Only a process known to hold the journal is said not to answer.
            return holder > 0 ? Outcome::unreachable : Outcome::openElsewhere;
        socket.waitForReadyRead(static_cast<int>(answerBy.remainingTime()));
    }
    // Words that are not Tamsel's: it is not known to be stuck, nor to have come forward.
    return socket.readLine(reply.size() + 1) == reply ? Outcome::handedOver : Outcome::openElsewhere;
}
