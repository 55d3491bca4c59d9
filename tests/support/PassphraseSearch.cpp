/*
 * Helpers for tests that check whether a passphrase is left behind in this process's memory. The
 * test's own copy stays XOR-masked with testMask, and is unmasked only by reveal(). wipe() zeroes
 * a string's buffer in place. inMemory() reads writable heap and anonymous mappings through
 * /proc/self/mem in 1 MB chunks. Each chunk is masked with a mask drawn for that call, then
 * searched for the passphrase masked the same way.
 */
#include "PassphraseSearch.h"

#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

HiddenPassphrase HiddenPassphrase::make()
{
    HiddenPassphrase hidden;
    // Each letter is masked as it is appended, so the plain letters never sit in the QByteArray.
    for (int i = 0; i < 24; ++i)
        hidden.masked.append(char(('a' + int(QRandomGenerator::global()->bounded(26))) ^ testMask));
    return hidden;
}

QString HiddenPassphrase::reveal() const
{
    QString text;
    // Reserving first lets the whole text be written into one allocation, with no grown-out-of
    // buffers holding a prefix.
    text.reserve(masked.size());
    for (char c : masked)
        text.append(QChar(char(c ^ testMask)));
    return text;
}

void wipe(QString &text)
{
    // Zeroes size() QChars, two bytes each, before the text is released.
    if (!text.isEmpty())
        sodium_memzero(text.data(), size_t(text.size()) * sizeof(QChar));
    text = QString();
}

namespace {

// Masks or unmasks a buffer of the search below, a word at a time: the search reads
// hundreds of megabytes, and byte by byte through checked accessors that takes minutes.
void xorWith(char *data, qsizetype size, char mask)
{
    quint64 wide;
    std::memset(&wide, static_cast<unsigned char>(mask), sizeof wide);
    qsizetype i = 0;
    // Whole 8-byte words first, then the 0 to 7 leftover bytes one at a time.
    for (; i + qsizetype(sizeof wide) <= size; i += qsizetype(sizeof wide)) {
        quint64 word;
        std::memcpy(&word, data + i, sizeof word);
        word ^= wide;
        std::memcpy(data + i, &word, sizeof word);
    }
    for (; i < size; ++i)
        data[i] = char(data[i] ^ mask);
}

} // namespace

bool inMemory(const HiddenPassphrase &passphrase)
{
    // A mask of 1 to 255, never 0, so masked memory never reads as plain memory.
    const auto mask = char(1 + QRandomGenerator::global()->bounded(255));
    QByteArray utf8;
    QByteArray utf16;
    for (char c : passphrase.masked) {
        utf8.append(char(c ^ HiddenPassphrase::testMask ^ mask));
        utf16.append(char(c ^ HiddenPassphrase::testMask ^ mask));
        // UTF-16 with the low byte first: the zero high byte of each ASCII letter, once masked,
        // becomes the mask itself.
        utf16.append(mask);
    }
    const QByteArray forms[] = {utf8, utf16};
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        qFatal("cannot read /proc/self/maps");
    const QList<QByteArray> lines = maps.readAll().split('\n');
    const int mem = ::open("/proc/self/mem", O_RDONLY);
    if (mem < 0)
        qFatal("cannot read /proc/self/mem");
    constexpr qsizetype chunk = 1 << 20;
    // The extra 256 bytes hold up to 64 bytes carried over from the previous chunk, ahead of a
    // full chunk.
    QByteArray buffer(chunk + 256, Qt::Uninitialized);
    bool found = false;
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 5 || !fields[1].startsWith("rw"))
            continue;
        // A sixth field is a mapping's name: only [heap] and [anon…] names pass, while unnamed
        // mappings (five fields) are always searched.
        if (fields.size() > 5 && fields[5] != "[heap]" && !fields[5].startsWith("[anon"))
            continue;
        const QList<QByteArray> range = fields[0].split('-');
        const quint64 start = range.value(0).toULongLong(nullptr, 16);
        const quint64 end = range.value(1).toULongLong(nullptr, 16);
        if (end <= start || end - start > 192u << 20)
            continue;
        qsizetype kept = 0; // the end of the last chunk, for a match across chunks
        for (quint64 at = start; at < end && !found; at += chunk) {
            const qsizetype want = qsizetype(std::min<quint64>(chunk, end - at));
            // The read lands just after the carried-over bytes. A short or failed read ends this
            // region and moves on to the next.
            const ssize_t got = ::pread(mem, buffer.data() + kept, size_t(want), off_t(at));
            if (got <= 0)
                break;
            const qsizetype size = kept + got;
            xorWith(buffer.data(), size, mask);
            for (const QByteArray &form : forms)
                found = found || memmem(buffer.constData(), size_t(size), form.constData(), size_t(form.size()));
            // Unmasked again and carried over.
            kept = std::min<qsizetype>(64, size);
            xorWith(buffer.data() + size - kept, kept, mask);
            std::memmove(buffer.data(), buffer.constData() + size - kept, size_t(kept));
        }
        if (found)
            break;
    }
    ::close(mem);
    return found;
}

