#include "Base64.h"

#include <array>
#include <cstring>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isAlphabet(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' || c == u'/';
}

int valueOf(char16_t c)
{
    return int(std::strchr(alphabet, char(c)) - alphabet);
}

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
    if (text.size() % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
    if (text.endsWith(u"=="))
        padding = 2;
    else if (text.endsWith(u'='))
        padding = 1;
    for (qsizetype i = 0; i < text.size() - padding; ++i) {
        if (!isAlphabet(text[i].unicode()))
            return std::nullopt;
    }
    // The bits after the last byte must be zero, so that only the canonical text is accepted.
    if (padding > 0) {
        const int last = valueOf(text[text.size() - padding - 1].unicode());
        if ((padding == 2 && (last & 0x0f) != 0) || (padding == 1 && (last & 0x03) != 0))
            return std::nullopt;
    }
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(),
                                                 QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return std::move(result.decoded);
}
