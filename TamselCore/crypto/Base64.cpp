#include "Base64.h"

#include <array>
#include <cstring>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

QString Base64::encode(const QByteArray &bytes)
{
    // Straight into the text's buffer, two characters per 12 bits: a day's ciphertext is
    // up to a few megabytes.
    static const auto pairs = [] {
        std::array<std::array<char16_t, 2>, 4096> table{};
        for (unsigned i = 0; i < 4096; ++i)
            table[i] = {char16_t(alphabet[i >> 6]), char16_t(alphabet[i & 63])};
        return table;
    }();
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype n = bytes.size();
    QString text((n + 2) / 3 * 4, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(text.data());
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        std::memcpy(out, pairs[v >> 12].data(), 2 * sizeof(char16_t));
        std::memcpy(out + 2, pairs[v & 4095].data(), 2 * sizeof(char16_t));
        out += 4;
    }
    if (n - i == 1) {
        const unsigned v = unsigned(in[i]) << 16;
        *out++ = char16_t(alphabet[v >> 18]);
        *out++ = char16_t(alphabet[(v >> 12) & 63]);
        *out++ = u'=';
        *out++ = u'=';
    } else if (n - i == 2) {
        const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8);
        *out++ = char16_t(alphabet[v >> 18]);
        *out++ = char16_t(alphabet[(v >> 12) & 63]);
        *out++ = char16_t(alphabet[(v >> 6) & 63]);
        *out++ = u'=';
    }
    return text;
}

std::optional<QByteArray> Base64::decode(QStringView text)
{
    // Each character's six bits, or -1 for one outside the alphabet.
    static const auto values = [] {
        std::array<signed char, 128> table{};
        table.fill(-1);
        for (int i = 0; i < 64; ++i)
            table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return table;
    }();
    const char16_t *in = text.utf16();
    const auto valueAt = [&](qsizetype i) -> int {
        const char16_t c = in[i];
        return c < 128 ? values[c] : -1;
    };
    if (text.size() % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
    if (text.endsWith(u"=="))
        padding = 2;
    else if (text.endsWith(u'='))
        padding = 1;
    const qsizetype digits = text.size() - padding;
    QByteArray bytes(digits * 3 / 4, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(bytes.data());
    // Whole groups of four digits give three bytes each; one digit outside the alphabet
    // makes the group's OR negative.
    const qsizetype whole = digits / 4 * 4;
    for (qsizetype i = 0; i < whole; i += 4) {
        const int a = valueAt(i), b = valueAt(i + 1), c = valueAt(i + 2), d = valueAt(i + 3);
        if ((a | b | c | d) < 0)
            return std::nullopt;
        const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
        out += 3;
    }
    // The digits before the padding, bit by bit.
    unsigned bits = 0;
    int held = 0;
    for (qsizetype i = whole; i < digits; ++i) {
        const int v = valueAt(i);
        if (v < 0)
            return std::nullopt;
        bits = (bits << 6) | unsigned(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            *out++ = static_cast<unsigned char>(bits >> held);
        }
    }
    // The bits after the last byte must be zero, so that only the canonical text is accepted.
    if ((bits & ((1u << held) - 1)) != 0)
        return std::nullopt;
    return bytes;
}
