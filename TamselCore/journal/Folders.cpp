#include "Folders.h"

#include <filesystem>
#include <system_error>

void createFolder(const QString &path)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path.toStdString()), error);
    if (error)
        throw std::system_error(error, "Could not create the folder " + path.toStdString());
}
