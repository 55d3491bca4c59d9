/*
 * Keeps a key's 32 bytes in a fixed array that is zeroed on destruction. fromBytes rejects every
 * other length, so each key holds a full set of bytes.
 */
#include "SymmetricKey.h"

#include <cstring>
#include <sodium.h>

SymmetricKey::SymmetricKey(const unsigned char *bytes)
{
    std::memcpy(m_bytes.data(), bytes, byteCount);
}

std::optional<SymmetricKey> SymmetricKey::fromBytes(const QByteArray &bytes)
{
    if (bytes.size() != byteCount)
        return std::nullopt;
    return SymmetricKey(reinterpret_cast<const unsigned char *>(bytes.constData()));
}

SymmetricKey::~SymmetricKey()
{
    sodium_memzero(m_bytes.data(), m_bytes.size());
}

QByteArray SymmetricKey::bytes() const
{
    return QByteArray(reinterpret_cast<const char *>(m_bytes.data()), byteCount);
}

bool operator==(const SymmetricKey &a, const SymmetricKey &b)
{
    // sodium_memcmp takes the same time wherever the bytes differ.
    return sodium_memcmp(a.m_bytes.data(), b.m_bytes.data(), SymmetricKey::byteCount) == 0;
}
