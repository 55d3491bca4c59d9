#pragma once

#include <QByteArray>
#include <array>
#include <cstddef>
#include <optional>

// A 256-bit symmetric key. Its bytes are wiped when the key goes away.
class SymmetricKey {
public:
    static constexpr int byteCount = 32;

    // Copies exactly byteCount bytes.
    explicit SymmetricKey(const unsigned char *bytes);
    // The key made of exactly 32 bytes, else nothing.
    static std::optional<SymmetricKey> fromBytes(const QByteArray &bytes);

    SymmetricKey(const SymmetricKey &other) = default;
    SymmetricKey &operator=(const SymmetricKey &other) = default;
    ~SymmetricKey();

    const unsigned char *data() const { return m_bytes.data(); }
    // A copy of the raw bytes (the account key as the secret store keeps it).
    QByteArray bytes() const;

    // Constant time.
    friend bool operator==(const SymmetricKey &a, const SymmetricKey &b);

private:
    std::array<unsigned char, byteCount> m_bytes{};
};
