#pragma once

#include "DatabaseValue.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

namespace SQLite {
class Database;
} // namespace SQLite

// An update by primary key that matched no row.
class RecordNotFoundError : public std::runtime_error {
public:
    RecordNotFoundError(const QString &table, const QString &key);
};

// A file the migrations may not continue, left unopened and unchanged: it holds another
// program's tables, or records a migration this build does not know (a newer build's).
// what() gives the technical detail.
class UnknownSchemaError : public std::runtime_error {
public:
    enum class Origin { anotherProgram, newerVersion };
    UnknownSchemaError(Origin origin, const QString &detail) : std::runtime_error(detail.toStdString()), m_origin(origin) {}
    Origin origin() const { return m_origin; }

private:
    Origin m_origin;
};

using NamedArguments = std::vector<std::pair<QString, DatabaseValue>>;

class Database;

// One result row; columns are found by name.
class Row {
public:
    Row(SQLite::Statement &statement, const QString &table);
    int columnCount() const;
    int indexOf(const QString &column) const; // -1 when the row lacks it
    QString columnName(int index) const;
    const QString &table() const { return m_table; }

    // A non-optional field: NULL, a missing column or a value of another form fails.
    template <class V>
    V value(const QString &column) const;
    // An optional field: NULL or a missing column gives no value; another form fails.
    template <class V>
    std::optional<V> optionalValue(const QString &column) const;

private:
    const SQLite::Column column(int index) const;
    [[noreturn]] void fail(const QString &column, const char *why) const;
    SQLite::Statement &m_statement;
    QString m_table;
    mutable int m_next = 0;
};

// The field list of a record: field names in declaration order, each mapped to the
// snake-case column of the same name.
template <class R, class V>
struct RecordField {
    const char *name;
    V R::*member;
};

template <class R, class V>
constexpr RecordField<R, V> field(const char *name, V R::*member)
{
    return {name, member};
}

QString snakeCase(const char *fieldName);

// A connection inside a transaction that the caller holds.
class Database {
public:
    // The column lists of tables read on this connection, each with the schema version it was read at.
    using ColumnCache = std::unordered_map<QString, std::pair<qint64, QStringList>>;
    explicit Database(SQLite::Database &connection, std::unordered_map<QString, std::unique_ptr<SQLite::Statement>> &cache,
                      ColumnCache *columnCache = nullptr);

    SQLite::Database &connection() { return m_connection; }

    // Runs one or more statements without arguments.
    void executeScript(const QString &sql);

    // Positional arguments ("?"); gives the number of rows changed.
    template <class... A>
    int execute(const QString &sql, const A &...args)
    {
        return executeWith(sql, {databaseValue(args)...}, {});
    }
    int executeNamed(const QString &sql, const NamedArguments &args) { return executeWith(sql, {}, args); }

    // Calls onRow for each row of the query.
    void query(const QString &sql, const std::vector<DatabaseValue> &args, const NamedArguments &named,
               const std::function<void(const Row &)> &onRow, const QString &table = {});

    template <class V, class... A>
    std::optional<V> scalar(const QString &sql, const A &...args);

    template <class R, class... A>
    std::vector<R> fetchAll(const QString &sql, const A &...args);
    template <class R>
    std::vector<R> fetchAllNamed(const QString &sql, const NamedArguments &args);
    template <class R, class... A>
    std::optional<R> fetchFirst(const QString &sql, const A &...args);

    // The table's column names as the database has them now.
    QStringList columns(const QString &table);
    qint64 lastInsertRowId() const;
    // Whether a transaction is open (SQLite ends one itself after some failures).
    bool inTransaction() const;
    // Drops prepared statements (after the schema changed under them).
    void clearStatementCache() { m_cache.clear(); }

private:
    int executeWith(const QString &sql, const std::vector<DatabaseValue> &args, const NamedArguments &named);
    SQLite::Statement &prepare(const QString &sql);

    SQLite::Database &m_connection;
    std::unordered_map<QString, std::unique_ptr<SQLite::Statement>> &m_cache;
    ColumnCache *m_columns = nullptr;
};

// --- records ---------------------------------------------------------------

template <class R>
concept Record = requires {
    { R::tableName } -> std::convertible_to<const char *>;
    R::fields();
};

// Number of leading fields that form the primary key (1 unless the record says otherwise).
template <class R>
constexpr int recordKeyFieldCount()
{
    if constexpr (requires { R::keyFieldCount; })
        return R::keyFieldCount;
    else
        return 1;
}

// The record's column names in field order, made once per record type.
template <Record R>
const QStringList &recordColumns()
{
    static const QStringList names = [] {
        QStringList list;
        std::apply([&](const auto &...f) { (list.push_back(snakeCase(f.name)), ...); }, R::fields());
        return list;
    }();
    return names;
}

template <Record R>
std::vector<std::pair<QString, DatabaseValue>> encodeRecord(const R &record)
{
    std::vector<std::pair<QString, DatabaseValue>> columns;
    const QStringList &names = recordColumns<R>();
    columns.reserve(size_t(names.size()));
    qsizetype i = 0;
    std::apply([&](const auto &...f) { (columns.emplace_back(names[i++], databaseValue(record.*(f.member))), ...); },
               R::fields());
    return columns;
}

namespace detail {
template <class V>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {
    using Inner = V;
};
} // namespace detail

// The record from the row's columns named as its fields, each after `prefix` (a record
// joined to another whose columns have the same names).
template <Record R>
R decodeRecord(const Row &row, const QString &prefix = {})
{
    R record{};
    const QStringList &names = recordColumns<R>();
    qsizetype i = 0;
    std::apply(
        [&](const auto &...f) {
            auto one = [&](const auto &fd) {
                using V = std::remove_cvref_t<decltype(record.*(fd.member))>;
                const QString &name = names[i++];
                const QString column = prefix.isEmpty() ? name : prefix + name;
                if constexpr (detail::IsOptional<V>::value)
                    record.*(fd.member) = row.optionalValue<typename detail::IsOptional<V>::Inner>(column);
                else
                    record.*(fd.member) = row.value<V>(column);
            };
            (one(f), ...);
        },
        R::fields());
    return record;
}

// Primary-key lookup: fetchOne<Entry>(db, id).
template <Record R, class K>
std::optional<R> fetchOne(Database &db, const K &key)
{
    static_assert(recordKeyFieldCount<R>() == 1, "fetchOne needs a single-column key");
    static const QString sql =
        QStringLiteral("SELECT * FROM %1 WHERE %2 = ?").arg(QLatin1String(R::tableName), recordColumns<R>().first());
    return db.fetchFirst<R>(sql, key);
}

// Plain UPDATE by key; RecordNotFoundError when no row has the key. With onlyColumns,
// columns the table lacks are left out.
void updateColumns(Database &db, const QString &table, const std::vector<std::pair<QString, DatabaseValue>> &columns,
                   int keyCount, const QStringList *onlyColumns = nullptr);

// One INSERT that updates the row with the same key (the first keyCount columns) instead.
void upsertColumns(Database &db, const QString &table, const std::vector<std::pair<QString, DatabaseValue>> &columns,
                   int keyCount);

// "INSERT INTO table (a, b) VALUES (?, ?)"
// "INSERT INTO table (columns) VALUES (?, ...)", with `rows` groups of marks.
QString insertStatement(const QString &table, const QStringList &columns, int rows = 1);

// A record's values in the order of its columns.
template <Record R>
void appendValues(std::vector<DatabaseValue> &values, const R &record)
{
    std::apply([&](const auto &...f) { (values.push_back(databaseValue(record.*(f.member))), ...); }, R::fields());
}

template <Record R>
void insertRecord(Database &db, const R &record)
{
    static const QString sql = insertStatement(QLatin1String(R::tableName), recordColumns<R>());
    std::vector<DatabaseValue> values;
    values.reserve(std::tuple_size_v<decltype(R::fields())>);
    appendValues(values, record);
    db.query(sql, values, {}, [](const Row &) {});
}

// Records of one table, a few to a statement: the statement's own costs (its statement
// journal, its bookkeeping) come once for them. Each row's triggers and checks run as
// for one insert of it.
template <Record R>
void insertRecords(Database &db, const std::vector<R> &records)
{
    constexpr size_t perStatement = 8;
    static const auto statements = [] { // by the number of rows less one
        std::array<QString, perStatement> made;
        for (size_t n = 0; n < perStatement; ++n)
            made[n] = insertStatement(QLatin1String(R::tableName), recordColumns<R>(), int(n + 1));
        return made;
    }();
    std::vector<DatabaseValue> values;
    for (size_t first = 0; first < records.size(); first += perStatement) {
        const size_t count = std::min(perStatement, records.size() - first);
        values.clear();
        values.reserve(count * std::tuple_size_v<decltype(R::fields())>);
        for (size_t i = first; i < first + count; ++i)
            appendValues(values, records[i]);
        db.query(statements[count - 1], values, {}, [](const Row &) {});
    }
}

template <Record R>
void updateRecord(Database &db, const R &record, const QStringList *onlyColumns = nullptr)
{
    updateColumns(db, QLatin1String(R::tableName), encodeRecord(record), recordKeyFieldCount<R>(), onlyColumns);
}

// --- connections -----------------------------------------------------------

// One writer connection and up to five read-only readers on a file in WAL mode, or a
// single connection to a private in-memory database. Write transactions are serialised
// on the writer; each transaction rolls back when its body throws.
class DatabaseWriter {
public:
    // check judges the file as its logs complete it before this connection reads the file;
    // a file it throws for is closed as it was, its logs too.
    static std::shared_ptr<DatabaseWriter> open(const QString &path, const std::function<void(Database &)> &check = {});
    static std::shared_ptr<DatabaseWriter> inMemory();
    ~DatabaseWriter();

    template <class F>
    auto write(F &&body) -> std::invoke_result_t<F, Database &>
    {
        return withWriter([&](Database &db) { return inTransaction(db, "BEGIN IMMEDIATE", body); });
    }

    template <class F>
    auto read(F &&body) -> std::invoke_result_t<F, Database &>
    {
        if (m_path.isEmpty())
            return withWriter([&](Database &db) { return inTransaction(db, "BEGIN", body); });
        Lease lease(*this);
        Database db(*lease.connection->database, lease.connection->cache, &lease.connection->columns);
        return inTransaction(db, "BEGIN", body);
    }

    // The writer connection with no transaction opened (the migrator manages its own).
    template <class F>
    auto withWriter(F &&body) -> std::invoke_result_t<F, Database &>
    {
        std::lock_guard lock(m_writerMutex);
        Database db(*m_writer->database, m_writer->cache, &m_writer->columns);
        return body(db);
    }

    const QString &path() const { return m_path; }

    static constexpr int maximumReaders = 5;

    // Ends an open transaction, if any, without throwing.
    static void rollback(Database &db) noexcept;

private:
    struct Connection {
        std::unique_ptr<SQLite::Database> database;
        std::unordered_map<QString, std::unique_ptr<SQLite::Statement>> cache;
        Database::ColumnCache columns;
        ~Connection();
    };
    struct Lease {
        explicit Lease(DatabaseWriter &owner);
        ~Lease();
        DatabaseWriter &owner;
        Connection *connection;
    };

    DatabaseWriter() = default;
    static void commit(Database &db);
    static void begin(Database &db, const char *sql);

    template <class F>
    static auto inTransaction(Database &db, const char *beginSql, F &body) -> std::invoke_result_t<F, Database &>
    {
        begin(db, beginSql);
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F, Database &>>) {
                body(db);
                commit(db);
            } else {
                auto result = body(db);
                commit(db);
                return result;
            }
        } catch (...) {
            rollback(db);
            throw;
        }
    }

    QString m_path;
    std::unique_ptr<Connection> m_writer;
    std::mutex m_writerMutex;

    std::mutex m_readersMutex;
    std::condition_variable m_readerFree;
    std::vector<std::unique_ptr<Connection>> m_readers;
    std::vector<Connection *> m_idleReaders;
};

// Ordered, named migrations recorded in vesk_migrations. Each pending one runs in its
// own transaction with foreign keys off and checked before its commit.
class DatabaseMigrator {
public:
    void registerMigration(const QString &identifier, std::function<void(Database &)> steps);
    void migrate(DatabaseWriter &writer) const;
    // Reads only. Throws UnknownSchemaError when the file is not one these migrations may
    // continue: it holds tables but no record of the migrations, or records one this build
    // does not know.
    // Returns the migrations the file records.
    QStringList check(Database &db) const;
    // The first count migrations alone (to build a file as an earlier release left it).
    DatabaseMigrator first(size_t count) const;
    static QStringList appliedIdentifiers(DatabaseWriter &writer);

private:
    std::vector<std::pair<QString, std::function<void(Database &)>>> m_migrations;
};

// --- template definitions ----------------------------------------------------

template <class V>
V Row::value(const QString &name) const
{
    const int i = indexOf(name);
    if (i < 0)
        fail(name, "is missing");
    const SQLite::Column c = column(i);
    if (isNullColumn(c))
        fail(name, "is NULL");
    auto v = DatabaseCodec<V>::decode(c);
    if (!v)
        fail(name, "does not hold a valid value");
    return *v;
}

template <class V>
std::optional<V> Row::optionalValue(const QString &name) const
{
    const int i = indexOf(name);
    if (i < 0)
        return std::nullopt;
    const SQLite::Column c = column(i);
    if (isNullColumn(c))
        return std::nullopt;
    auto v = DatabaseCodec<V>::decode(c);
    if (!v)
        fail(name, "does not hold a valid value");
    return v;
}

template <class V, class... A>
std::optional<V> Database::scalar(const QString &sql, const A &...args)
{
    std::optional<V> result;
    bool first = true;
    query(sql, {databaseValue(args)...}, {}, [&](const Row &row) {
        if (!first)
            return;
        first = false;
        result = row.optionalValue<V>(row.columnName(0));
    });
    return result;
}

template <class R, class... A>
std::vector<R> Database::fetchAll(const QString &sql, const A &...args)
{
    std::vector<R> result;
    query(sql, {databaseValue(args)...}, {}, [&](const Row &row) { result.push_back(decodeRecord<R>(row)); },
          QLatin1String(R::tableName));
    return result;
}

template <class R>
std::vector<R> Database::fetchAllNamed(const QString &sql, const NamedArguments &args)
{
    std::vector<R> result;
    query(sql, {}, args, [&](const Row &row) { result.push_back(decodeRecord<R>(row)); }, QLatin1String(R::tableName));
    return result;
}

template <class R, class... A>
std::optional<R> Database::fetchFirst(const QString &sql, const A &...args)
{
    std::optional<R> result;
    query(sql, {databaseValue(args)...}, {}, [&](const Row &row) {
        if (!result)
            result = decodeRecord<R>(row);
    }, QLatin1String(R::tableName));
    return result;
}
