#pragma once

#include <QString>

// Creates a folder and its parents when missing. A failure throws std::system_error
// with the file system's own reason (permission, a file in the way, read-only disk).
void createFolder(const QString &path);

// The same, and the folder itself is kept private: made 0700 whatever the umask, and an
// existing one that this user owns loses any access for group and others.
void createPrivateFolder(const QString &path);

// Keeps a file private: made empty with mode 0600 when missing, and an existing one that
// this user owns loses any access for group and others. A missing file is left missing
// when `create` is false.
void makePrivateFile(const QString &path, bool create);
