/*
 * Finds the block device under a path's file system and walks the kernel's sysfs tree below it to
 * see whether any device in that stack is a dm-crypt device. blockDevice turns a path into a
 * device number, falling back to the mount table for anonymous devices. isEncrypted looks that
 * number up under sysRoot/dev/block and recurses into parent disks and device-mapper slaves. Any
 * file that cannot be read, or any entry that is missing, yields "not encrypted".
 */
#include "DiskEncryption.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Reads at most 4096 bytes; a file that cannot be opened gives an empty array, which matches none
// of the prefixes below.
QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(4096);
}

// `folder` is a block device's folder in sysfs.
bool encryptedBelow(const QString &folder, int depth)
{
    // Device stacks are shallow; a loop in a damaged tree ends here.
    if (depth > 8 || folder.isEmpty())
        return false;
    // dm-crypt's kinds that encrypt; verity and integrity devices only check.
    const QByteArray uuid = readSmallFile(folder + QStringLiteral("/dm/uuid"));
    for (const char *kind : {"CRYPT-LUKS1-", "CRYPT-LUKS2-", "CRYPT-PLAIN-", "CRYPT-LOOPAES-", "CRYPT-TCRYPT-",
                             "CRYPT-BITLK-", "CRYPT-FVAULT2-"})
        if (uuid.startsWith(kind))
            return true;
    // A partition's sysfs folder sits inside its disk's folder, so the disk is checked through the
    // parent folder.
    if (QFileInfo::exists(folder + QStringLiteral("/partition"))
        && encryptedBelow(QFileInfo(folder).dir().absolutePath(), depth + 1))
        return true;
    const QDir slaves(folder + QStringLiteral("/slaves"));
    // canonicalFilePath resolves each slave link to the real device folder; a broken link gives an
    // empty path, which the check at the top rejects.
    for (const QFileInfo &slave : slaves.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (encryptedBelow(slave.canonicalFilePath(), depth + 1))
            return true;
    return false;
}

} // namespace

std::optional<dev_t> DiskEncryption::blockDevice(const QString &path, const QString &mountInfo)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    // A major number of 0 marks an anonymous device, which has no block device of its own.
    if (major(info.st_dev) != 0)
        return info.st_dev;
    // An anonymous device number: the mount with that number names its source.
    QFile table(mountInfo);
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray number = QByteArray::number(major(info.st_dev)) + ':' + QByteArray::number(minor(info.st_dev));
    while (!table.atEnd()) {
        // In a mountinfo line the third field is major:minor; after the lone "-" come the file
        // system type and then the mount source.
        const QList<QByteArray> fields = table.readLine().trimmed().split(' ');
        if (fields.size() < 3 || fields.at(2) != number)
            continue;
        const qsizetype separator = fields.indexOf("-");
        if (separator < 0 || separator + 2 >= fields.size() || !fields.at(separator + 2).startsWith("/dev/"))
            return std::nullopt;
        struct stat source {};
        // The source must be a block device node; its st_rdev is the device it stands for.
        if (::stat(fields.at(separator + 2).constData(), &source) != 0 || !S_ISBLK(source.st_mode))
            return std::nullopt;
        return source.st_rdev;
    }
    return std::nullopt;
}

bool DiskEncryption::isEncrypted(dev_t device, const QString &sysRoot)
{
    const QFileInfo link(sysRoot + QStringLiteral("/dev/block/%1:%2").arg(major(device)).arg(minor(device)));
    return link.exists() && encryptedBelow(link.canonicalFilePath(), 0);
}

bool DiskEncryption::holdsEncrypted(const QString &path)
{
    const std::optional<dev_t> device = blockDevice(path);
    return device && isEncrypted(*device);
}
