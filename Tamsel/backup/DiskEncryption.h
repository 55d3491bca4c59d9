#pragma once

#include <QString>
#include <optional>
#include <sys/types.h>

// Whether a folder's file system lies on an encrypted block device, as the kernel shows
// it. Anything it cannot tell counts as not encrypted, so nothing claims more than is so.
namespace DiskEncryption {

// The block device holding the file system of `path`: its own device number, or for a
// file system without one (btrfs) the device the mount table names as its source.
std::optional<dev_t> blockDevice(const QString &path,
                                 const QString &mountInfo = QStringLiteral("/proc/self/mountinfo"));

// Whether the device, or one it is built on (a partition's disk, the devices below a
// device-mapper device: LVM on LUKS), is a dm-crypt device, read under `sysRoot`.
bool isEncrypted(dev_t device, const QString &sysRoot = QStringLiteral("/sys"));

bool holdsEncrypted(const QString &path);

} // namespace DiskEncryption
