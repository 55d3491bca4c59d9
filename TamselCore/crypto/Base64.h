#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <optional>

// Base64 as the sync formats carry it: standard alphabet, with padding, no line breaks.
namespace Base64 {
QString encode(const QByteArray &bytes);
// Strict: anything but the exact canonical encoding (other characters, white space,
// missing or extra padding, stray bits after the last byte) gives nothing.
std::optional<QByteArray> decode(QStringView text);
} // namespace Base64
