#pragma once

#include "DecodingError.h"
#include "Instant.h"
#include "LocalDate.h"

#include <QByteArray>
#include <QString>
#include <QUuid>
#include <optional>
#include <variant>

namespace SQLite {
class Column;
}

// One SQLite value as bound or read.
using DatabaseValue = std::variant<std::nullptr_t, qint64, double, QString, QByteArray>;

// The stored form of each field type; decode gives no value where the column does not
// hold that type's form (the caller turns that into a DecodingError).
template <class V>
struct DatabaseCodec;

template <>
struct DatabaseCodec<qint64> {
    static DatabaseValue encode(qint64 v) { return v; }
    static std::optional<qint64> decode(const SQLite::Column &c);
};
template <>
struct DatabaseCodec<int> {
    static DatabaseValue encode(int v) { return static_cast<qint64>(v); }
    static std::optional<int> decode(const SQLite::Column &c);
};
template <>
struct DatabaseCodec<bool> {
    static DatabaseValue encode(bool v) { return static_cast<qint64>(v ? 1 : 0); }
    static std::optional<bool> decode(const SQLite::Column &c);
};
template <>
struct DatabaseCodec<double> {
    static DatabaseValue encode(double v) { return v; }
    static std::optional<double> decode(const SQLite::Column &c);
};
template <>
struct DatabaseCodec<QString> {
    static DatabaseValue encode(const QString &v) { return v; }
    static std::optional<QString> decode(const SQLite::Column &c);
};
template <>
struct DatabaseCodec<QByteArray> {
    static DatabaseValue encode(const QByteArray &v) { return v; }
    static std::optional<QByteArray> decode(const SQLite::Column &c);
};
template <>
struct DatabaseCodec<QUuid> {
    // 36 lower-case characters with hyphens.
    static DatabaseValue encode(const QUuid &v) { return v.toString(QUuid::WithoutBraces).toLower(); }
    // Text in either case, or a 16-byte BLOB.
    static std::optional<QUuid> decode(const SQLite::Column &c);
};
template <>
struct DatabaseCodec<Instant> {
    // "yyyy-MM-dd HH:mm:ss.SSS" UTC, cut to the millisecond.
    static DatabaseValue encode(const Instant &v) { return v.databaseText(); }
    // That text, or a number of seconds since 1970.
    static std::optional<Instant> decode(const SQLite::Column &c);
};
template <>
struct DatabaseCodec<LocalDate> {
    static DatabaseValue encode(const LocalDate &v) { return v.description(); }
    // TEXT, or a BLOB of UTF-8 text.
    static std::optional<LocalDate> decode(const SQLite::Column &c);
};
template <class V>
struct DatabaseCodec<std::optional<V>> {
    static DatabaseValue encode(const std::optional<V> &v)
    {
        return v ? DatabaseCodec<V>::encode(*v) : DatabaseValue(nullptr);
    }
};

// Encodes any value of a codec type (also a DatabaseValue itself) for binding.
template <class V>
DatabaseValue databaseValue(const V &v)
{
    if constexpr (std::is_same_v<V, DatabaseValue>)
        return v;
    else if constexpr (std::is_same_v<V, std::nullptr_t>)
        return nullptr;
    else if constexpr (std::is_convertible_v<V, QString> && !std::is_same_v<V, QString>)
        return QString(v);
    else if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>)
        return static_cast<qint64>(v);
    else
        return DatabaseCodec<V>::encode(v);
}

bool isNullColumn(const SQLite::Column &c);
