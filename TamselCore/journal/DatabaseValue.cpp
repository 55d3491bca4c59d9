/*
 * Turns SQLite column values into the program's value types. Each DatabaseCodec<V>::decode returns
 * no value when the column's storage class or content does not fit V. Row::value and
 * Row::optionalValue then report that as a failure, after checking NULL separately with
 * isNullColumn. The int and bool decoders build on the qint64 decoder. QString and LocalDate read
 * through textOf, which takes TEXT as is but a BLOB only when it is valid UTF-8.
 */
#include "DatabaseValue.h"

#include <SQLiteCpp/Column.h>
#include <QStringDecoder>
#include <cmath>
#include <limits>
#include <sqlite3.h>

namespace {

std::optional<QString> strictUtf8(const char *data, int size)
{
    // Stateless, so a sequence cut off at the end of the blob counts as an error rather than being
    // held for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(data, size));
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QString> textOf(const SQLite::Column &c)
{
    switch (c.getType()) {
    case SQLITE_TEXT:
        // TEXT is taken without the strict check applied to blobs.
        return QString::fromUtf8(c.getText(), c.getBytes());
    case SQLITE_BLOB:
        return strictUtf8(static_cast<const char *>(c.getBlob()), c.getBytes());
    default:
        return std::nullopt;
    }
}

} // namespace

bool isNullColumn(const SQLite::Column &c)
{
    return c.getType() == SQLITE_NULL;
}

std::optional<qint64> DatabaseCodec<qint64>::decode(const SQLite::Column &c)
{
    if (c.getType() == SQLITE_INTEGER)
        return c.getInt64();
    if (c.getType() == SQLITE_FLOAT) {
        const double d = c.getDouble();
        // Accepts whole floats below 9e18 in size, under the qint64 limit of about 9.22e18, so the
        // cast stays in range: 3.0 gives 3, while 3.5 or NaN give no value.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18)
            return static_cast<qint64>(d);
    }
    return std::nullopt;
}

std::optional<int> DatabaseCodec<int>::decode(const SQLite::Column &c)
{
    const auto v = DatabaseCodec<qint64>::decode(c);
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*v);
}

std::optional<bool> DatabaseCodec<bool>::decode(const SQLite::Column &c)
{
    const auto v = DatabaseCodec<qint64>::decode(c);
    if (!v)
        return std::nullopt;
    // Any nonzero integer, such as 2 or -1, reads as true.
    return *v != 0;
}

std::optional<double> DatabaseCodec<double>::decode(const SQLite::Column &c)
{
    if (c.getType() == SQLITE_FLOAT || c.getType() == SQLITE_INTEGER)
        return c.getDouble();
    return std::nullopt;
}

std::optional<QString> DatabaseCodec<QString>::decode(const SQLite::Column &c)
{
    return textOf(c);
}

std::optional<QByteArray> DatabaseCodec<QByteArray>::decode(const SQLite::Column &c)
{
    // TEXT also reads as its raw bytes.
    if (c.getType() == SQLITE_BLOB || c.getType() == SQLITE_TEXT)
        return QByteArray(static_cast<const char *>(c.getBlob()), c.getBytes());
    return std::nullopt;
}

std::optional<QUuid> DatabaseCodec<QUuid>::decode(const SQLite::Column &c)
{
    // A 16-byte blob is read in RFC 4122 byte order; text must be the 36-character hyphenated
    // form.
    if (c.getType() == SQLITE_BLOB && c.getBytes() == 16)
        return QUuid::fromRfc4122(QByteArrayView(static_cast<const char *>(c.getBlob()), 16));
    if (c.getType() != SQLITE_TEXT)
        return std::nullopt;
    const QString text = QString::fromUtf8(c.getText(), c.getBytes());
    if (text.size() != 36)
        return std::nullopt;
    const QUuid id = QUuid::fromString(text);
    // fromString returns the null UUID on a parse failure, so a null result is accepted only when
    // the text itself spells it.
    if (id.isNull() && text != QLatin1String("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return id;
}

std::optional<Instant> DatabaseCodec<Instant>::decode(const SQLite::Column &c)
{
    // Seconds beyond what an instant holds do not read.
    constexpr qint64 maximumSeconds = Instant::maximumSeconds;
    switch (c.getType()) {
    case SQLITE_INTEGER: {
        const qint64 seconds = c.getInt64();
        // Integers are whole seconds, checked against the instant's range before scaling to
        // nanoseconds; floats may carry fractions.
        if (seconds > maximumSeconds || seconds < -maximumSeconds)
            return std::nullopt;
        return Instant::fromNanosecondsSinceEpoch(seconds * 1'000'000'000LL);
    }
    case SQLITE_FLOAT: {
        const double d = c.getDouble();
        if (!std::isfinite(d) || std::fabs(d) >= static_cast<double>(maximumSeconds))
            return std::nullopt;
        return Instant::fromSecondsSinceEpoch(d);
    }
    case SQLITE_TEXT:
        return Instant::fromDatabaseText(QString::fromUtf8(c.getText(), c.getBytes()));
    default:
        return std::nullopt;
    }
}

std::optional<LocalDate> DatabaseCodec<LocalDate>::decode(const SQLite::Column &c)
{
    const auto text = textOf(c);
    if (!text)
        return std::nullopt;
    return LocalDate::fromString(*text);
}
