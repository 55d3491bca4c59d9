#pragma once

#include <QString>

// Creates a folder and its parents when missing. A failure throws std::system_error
// with the file system's own reason (permission, a file in the way, read-only disk).
void createFolder(const QString &path);
