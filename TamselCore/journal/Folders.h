#pragma once

#include <QString>
#include <optional>
#include <system_error>

// A file system failure, with the file or folder it is about.
class FileError : public std::system_error {
public:
    FileError(std::error_code code, const QString &path, const std::string &what)
        : std::system_error(code, what), m_path(path)
    {
    }
    const QString &path() const { return m_path; }

private:
    QString m_path;
};

// Creates a folder and its parents when missing. A failure throws FileError with the file
// system's own reason (permission, a file in the way, read-only disk).
void createFolder(const QString &path);

// The same, and the folder itself is kept private: made 0700 whatever the umask, and an
// existing one that this user owns loses any access for group and others (where the file
// system allows it; a shared sticky folder is left alone).
void createPrivateFolder(const QString &path);

// Keeps a file private: made empty with mode 0600 when missing (only when `create`), and
// an existing one that this user owns loses any access for group and others (where the
// file system allows it). Anything but a regular file at that name (a symbolic link, a
// folder, a device) throws and keeps its mode. Without `narrow` an existing file is only
// examined, so that one that is then refused keeps its mode.
void makePrivateFile(const QString &path, bool create, bool narrow = true);

// What the file system that holds path (or, when path does not exist yet, its nearest
// existing folder) still takes from this user, as it counts it (a quota is not counted);
// none when that cannot be read.
struct DiskRoom {
    qint64 bytes = 0;      // free to this user
    bool files = true;     // another file can be made
    bool readOnly = false; // mounted read-only
};
std::optional<DiskRoom> diskRoom(const QString &path);

// What the file system answers when this user asks it for a new file of 1 MiB in the
// folder of path (or its nearest existing folder): no error when it takes it, else its
// reason (a used-up quota among them). The file has no name and is gone once closed, so
// that nothing in the folder changes. No error either where it cannot be asked.
std::error_code trialWrite(const QString &path);
