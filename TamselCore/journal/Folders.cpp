#include "Folders.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char *what, const QString &path)
{
    throw FileError(std::error_code(errno, std::generic_category()), path, what + path.toStdString());
}

// Whether the folder itself was made now.
bool makeFolders(const QString &path)
{
    std::error_code error;
    const bool made = std::filesystem::create_directories(std::filesystem::path(path.toStdString()), error);
    if (error)
        throw FileError(error, path, "Could not create the folder " + path.toStdString());
    return made;
}

// Whether a file or folder this user owns allows more than `keep`; others' are left alone.
// A sticky folder (such as /tmp) is shared by design and never ours to close.
bool widerThan(const struct stat &info, mode_t keep)
{
    if (info.st_uid != ::geteuid() || (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)))
        return false;
    return (info.st_mode & 07777 & ~keep) != 0;
}

// Drops group and other access from a folder this user owns. Best effort: a file system
// without modes must not keep the journal closed.
void tighten(const QString &path, mode_t keep)
{
    struct stat info {};
    const QByteArray name = path.toLocal8Bit();
    if (::stat(name.constData(), &info) == 0 && widerThan(info, keep))
        ::chmod(name.constData(), info.st_mode & keep);
}

} // namespace

void createFolder(const QString &path)
{
    makeFolders(path);
}

void createPrivateFolder(const QString &path)
{
    if (!makeFolders(path)) {
        tighten(path, S_IRWXU);
        return;
    }
    // Exactly 0700, whatever the umask left; nothing is in it yet.
    if (::chmod(path.toLocal8Bit().constData(), 0700) != 0)
        fail("Could not make private ", path);
}

void makePrivateFile(const QString &path, bool create, bool narrow)
{
    const QByteArray name = path.toLocal8Bit();
    if (create) {
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Exactly 0600, whatever the umask took away.
            const int changed = ::fchmod(fd, 0600);
            ::close(fd);
            if (changed != 0)
                fail("Could not make private ", path);
            return;
        }
        if (errno != EEXIST)
            fail("Could not create ", path);
    }
    // What stands there is examined and changed through one descriptor, never through a
    // link, so nothing but a regular file at this very name has its mode changed.
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && !create)
            return;
        if (errno == ELOOP)
            throw FileError(std::error_code(errno, std::generic_category()), path,
                                    "Could not open " + path.toStdString()
                                        + ": it is a symbolic link, not the file itself; it is left as it is");
        fail("Could not open ", path);
    }
    struct stat info {};
    const bool examined = ::fstat(fd, &info) == 0;
    const int savedErrno = errno;
    if (examined && S_ISREG(info.st_mode)) {
        // Best effort, as for folders: others' files and file systems without modes keep theirs.
        if (narrow && widerThan(info, S_IRUSR | S_IWUSR))
            ::fchmod(fd, info.st_mode & (S_IRUSR | S_IWUSR));
        ::close(fd);
        return;
    }
    ::close(fd);
    if (!examined) {
        errno = savedErrno;
        fail("Could not examine ", path);
    }
    throw FileError(std::make_error_code(S_ISDIR(info.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument),
                    path, "Could not open " + path.toStdString()
                                + ": it is not a regular file (a folder or a device stands there); it is left as it is");
}

std::optional<DiskRoom> diskRoom(const QString &path)
{
    QString place = QFileInfo(path).absoluteFilePath();
    struct statvfs info {};
    while (::statvfs(QFile::encodeName(place).constData(), &info) != 0) {
        const QString parent = QFileInfo(place).absolutePath();
        if (errno != ENOENT || parent == place)
            return std::nullopt;
        place = parent;
    }
    DiskRoom room;
    room.bytes = static_cast<qint64>(info.f_bavail) * static_cast<qint64>(info.f_frsize);
    // A file system that counts its files and has none left can take no new -wal or -shm.
    room.files = info.f_files == 0 || info.f_favail > 0;
    room.readOnly = (info.f_flag & ST_RDONLY) != 0;
    return room;
}

std::error_code trialWrite(const QString &path)
{
    QString folder = QFileInfo(path).absolutePath();
    while (!QFileInfo(folder).isDir() && QFileInfo(folder).absolutePath() != folder)
        folder = QFileInfo(folder).absolutePath();
    const int fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        // A file system that makes no nameless files cannot be asked this way.
        return errno == EOPNOTSUPP || errno == EISDIR ? std::error_code() : std::error_code(errno, std::generic_category());
    const int refused = ::posix_fallocate(fd, 0, 1 << 20);
    ::close(fd);
    return refused == 0 ? std::error_code() : std::error_code(refused, std::generic_category());
}
