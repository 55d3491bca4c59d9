#include "Database.h"

#include "Folders.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void bindValue(SQLite::Statement &statement, int index, const DatabaseValue &value)
{
    std::visit(
        [&](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>)
                statement.bind(index);
            else if constexpr (std::is_same_v<T, qint64>)
                statement.bind(index, static_cast<int64_t>(v));
            else if constexpr (std::is_same_v<T, double>)
                statement.bind(index, v);
            else if constexpr (std::is_same_v<T, QString>) {
                statement.bind(index, v.toStdString()); // TEXT, copied
            } else {
                statement.bind(index, static_cast<const void *>(v.constData()), static_cast<int>(v.size())); // BLOB, copied
            }
        },
        value);
}

void bindAll(SQLite::Statement &statement, const std::vector<DatabaseValue> &args, const NamedArguments &named)
{
    for (size_t i = 0; i < args.size(); ++i)
        bindValue(statement, static_cast<int>(i) + 1, args[i]);
    for (const auto &[name, value] : named) {
        const QByteArray key = name.startsWith(u':') ? name.toUtf8() : (QByteArrayLiteral(":") + name.toUtf8());
        const int index = statement.getIndex(key.constData());
        if (index == 0)
            throw std::invalid_argument("unknown SQL parameter " + key.toStdString());
        bindValue(statement, index, value);
    }
}

// Leaves a cached statement ready for its next use, whatever happens.
struct ResetOnExit {
    SQLite::Statement &statement;
    ~ResetOnExit()
    {
        try {
            statement.reset();
        } catch (...) {
        }
        statement.clearBindings();
    }
};

// Before the first connection of the process: SQLite would count every allocation of every
// connection under one process-wide lock, for statistics that are never read here.
void configureLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

void configure(SQLite::Database &db, bool wal)
{
    db.setBusyTimeout(5000);
    db.exec("PRAGMA foreign_keys = ON");
    if (wal) {
        SQLite::Statement mode(db, "PRAGMA journal_mode = WAL");
        mode.executeStep();
        if (QString::fromUtf8(mode.getColumn(0).getText()).toLower() != QLatin1String("wal"))
            throw SQLite::Exception("could not switch the database to write-ahead logging", SQLITE_ERROR);
    }
    db.exec("PRAGMA synchronous = NORMAL");
    // A batch keeps each day in a savepoint; the pages it may have to put back stay in
    // memory instead of a temporary file written at every statement.
    db.exec("PRAGMA temp_store = MEMORY");
}

// Copies a regular file into a new file `to`, made 0600; a missing one is left out.
// What stands at `from` is read through one descriptor, never through a link and never
// waited on (a pipe), and a problem with it is thrown. The error of writing the copy is
// given back, so that another place can be tried.
std::error_code copyFile(const QString &from, const QString &to)
{
    const QByteArray source = from.toLocal8Bit();
    const int in = ::open(source.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) {
        if (errno == ENOENT)
            return {};
        throw FileError(std::error_code(errno, std::generic_category()), from, "Could not read " + from.toStdString());
    }
    struct stat info {};
    if (::fstat(in, &info) != 0) {
        const std::error_code code(errno, std::generic_category());
        ::close(in);
        throw FileError(code, from, "Could not examine " + from.toStdString());
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(in);
        throw FileError(std::make_error_code(std::errc::invalid_argument), from,
                        "Could not read " + from.toStdString()
                            + ": it is not a regular file (a pipe, a folder or a device stands there); it is left as it is");
    }
    const int out = ::open(to.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::error_code written = out < 0 ? std::error_code(errno, std::generic_category()) : std::error_code();
    char buffer[65536];
    while (!written) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const std::error_code code(errno, std::generic_category());
            ::close(in);
            ::close(out);
            throw FileError(code, from, "Could not read " + from.toStdString());
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got && !written;) {
            const ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno != EINTR)
                written = std::error_code(errno, std::generic_category());
            else if (put > 0)
                done += put;
        }
    }
    ::close(in);
    if (out >= 0 && ::close(out) != 0 && !written)
        written = std::error_code(errno, std::generic_category());
    return written;
}

// Runs check on its own connection; the statements go before the connection does.
void runCheck(SQLite::Database &connection, const std::function<void(Database &)> &check)
{
    std::unordered_map<QString, std::unique_ptr<SQLite::Statement>> cache;
    Database db(connection, cache);
    try {
        check(db);
    } catch (...) {
        cache.clear();
        throw;
    }
    cache.clear();
}

bool absent(const QString &name)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(name).constData(), &info) != 0 && errno == ENOENT;
}

bool regularFile(const QString &name)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(name).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

// Runs check on the file where it is when nothing beside it waits to be recovered: a
// connection that may neither write nor lock leaves every byte as it was, and no copy of
// the person's writing is made.
bool judgedInPlace(const QString &path, const std::function<void(Database &)> &check)
{
    if (!absent(path + QStringLiteral("-wal")) || !absent(path + QStringLiteral("-journal")) || !regularFile(path))
        return false;
    const QString uri = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded)
        + QStringLiteral("?immutable=1");
    SQLite::Database connection(uri.toStdString(), SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_FULLMUTEX);
    runCheck(connection, check);
    return true;
}

// Runs check on the file as its write-ahead log completes it, where it is, beside the
// programs that have it open (a shell left open after a query keeps an empty log and the
// log's index, -shm): a reader, as they are, that waits on none of them, through the index
// they keep up. All three files are opened for reading only, so none of them can change.
// When no program keeps the index up (a crash left it), SQLite builds one from the log in
// this connection's memory. Without an index file the connection below judges the file.
bool judgedBesideOthers(const QString &path, const std::function<void(Database &)> &check)
{
    if (!regularFile(path + QStringLiteral("-wal")) || !regularFile(path + QStringLiteral("-shm"))
        || !absent(path + QStringLiteral("-journal")) || !regularFile(path))
        return false;
    const QString uri = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded)
        + QStringLiteral("?readonly_shm=1");
    try {
        SQLite::Database connection(uri.toStdString(), SQLite::OPEN_READONLY | SQLite::OPEN_URI | SQLite::OPEN_FULLMUTEX);
        connection.setBusyTimeout(5000);
        sqlite3_db_config(connection.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // One state of the file for the whole check.
        connection.exec("BEGIN");
        runCheck(connection, check);
        connection.exec("COMMIT");
        return true;
    } catch (const SQLite::Exception &error) {
        // The index cannot be read as it is (it waits for a writer to rebuild it), or the
        // last program closed the file meanwhile and took its companions away.
        const int code = error.getExtendedErrorCode();
        if (code != SQLITE_READONLY_RECOVERY && code != SQLITE_READONLY_CANTINIT && (code & 0xff) != SQLITE_CANTOPEN)
            throw;
    }
    return judgedInPlace(path, check);
}

// Runs check on the file as its write-ahead log completes it (the state a crash leaves),
// where it is, when no index file stands beside it (or the one there cannot be read):
// with exclusive locking the log's index is built in this connection's memory, not in a
// -shm file; the connection may not write, and closing it copies nothing back. The file
// and its companions keep every byte, no copy is made and no room is needed.
bool judgedWithItsLog(const QString &path, const std::function<void(Database &)> &check)
{
    if (!regularFile(path + QStringLiteral("-wal")) || !absent(path + QStringLiteral("-journal")) || !regularFile(path))
        return false;
    SQLite::Database connection(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_FULLMUTEX);
    connection.setBusyTimeout(5000);
    sqlite3_db_config(connection.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    connection.exec("PRAGMA locking_mode = EXCLUSIVE");
    connection.exec("PRAGMA query_only = ON");
    runCheck(connection, check);
    return true;
}

QString copyFolderPrefix(const QString &path)
{
    return u'.' + QFileInfo(path).fileName() + QStringLiteral("-judged-");
}

// The names in a folder that start with `prefix`. Read with readdir() alone: the temporary
// folder may hold thousands of entries, and only these few are looked at further.
QStringList namesStartingWith(const QString &folder, const QString &prefix)
{
    QStringList names;
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return names;
    const QByteArray encodedPrefix = QFile::encodeName(prefix);
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, encodedPrefix.constData(), size_t(encodedPrefix.size())) == 0)
            names << QFile::decodeName(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// Removes the private copies that a start ended while it judged the file left behind: all
// of them beside the file (one start at a time opens a journal folder), and in the
// temporary folder, where earlier versions made them, those of this user that no start
// has touched for a while. Only a folder that holds nothing but a copy of the file and its
// companions is removed.
void removeLeftCopies(const QString &path)
{
    const QString prefix = copyFolderPrefix(path);
    const QString name = QFileInfo(path).fileName();
    const QStringList copyNames{name, name + QStringLiteral("-wal"), name + QStringLiteral("-journal"),
                                name + QStringLiteral("-shm")};
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const auto sweep = [&](const QString &place, qint64 untouchedSeconds) {
        const QDir dir(place);
        for (const QString &entry : namesStartingWith(place, prefix)) {
            if (entry.size() != prefix.size() + 6) // QTemporaryDir's XXXXXX
                continue;
            const QString folder = dir.filePath(entry);
            struct stat info {};
            if (::lstat(QFile::encodeName(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode)
                || info.st_uid != ::geteuid())
                continue;
            qint64 touched = info.st_mtime;
            bool onlyCopies = true;
            const QDir inside(folder);
            const auto all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
            for (const QString &file : inside.entryList(all)) {
                struct stat fileInfo {};
                if (!copyNames.contains(file)
                    || ::lstat(QFile::encodeName(inside.filePath(file)).constData(), &fileInfo) != 0
                    || !S_ISREG(fileInfo.st_mode)) {
                    onlyCopies = false;
                    break;
                }
                touched = std::max<qint64>(touched, fileInfo.st_mtime);
            }
            if (onlyCopies && now - touched >= untouchedSeconds)
                QDir(folder).removeRecursively();
        }
    };
    const QString beside = QFileInfo(path).absolutePath();
    sweep(beside, 0);
    if (QFileInfo(QDir::tempPath()).canonicalFilePath() != QFileInfo(beside).canonicalFilePath())
        sweep(QDir::tempPath(), 10 * 60);
}

// Runs check on a private copy of the file with its write-ahead log and rollback journal,
// for a file that the connection above cannot judge unchanged (a rollback journal to undo).
// Reading a file recovers what its companions hold, in place, and closing it checkpoints:
// on the copy, a file the check refuses keeps every byte, companions included. The copy is
// made beside the file, in a folder that a later start removes if this one is ended; when
// it cannot be made there the file is refused, unchanged.
void judgeCopy(const QString &path, const std::function<void(Database &)> &check)
{
    const QFileInfo info(path);
    const QString place = info.absolutePath();
    errno = 0;
    QTemporaryDir folder(QDir(place).filePath(copyFolderPrefix(path) + QStringLiteral("XXXXXX")));
    if (!folder.isValid()) {
        const std::error_code code =
            errno ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error);
        throw FileError(code, path,
                        "Could not examine " + path.toStdString() + ": no private folder for its copy in "
                            + place.toStdString() + ": " + folder.errorString().toStdString());
    }
    const QString copy = folder.filePath(info.fileName());
    std::error_code written;
    for (const char *suffix : {"", "-wal", "-journal"})
        if (!written)
            written = copyFile(path + QLatin1String(suffix), copy + QLatin1String(suffix));
    if (written)
        throw FileError(written, path, "Could not examine " + path.toStdString() + ": its copy in " + place.toStdString()
                                           + " could not be written: " + written.message());
    SQLite::Database connection(copy.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_FULLMUTEX);
    runCheck(connection, check);
}

} // namespace

RecordNotFoundError::RecordNotFoundError(const QString &table, const QString &key)
    : std::runtime_error(QStringLiteral("Record not found in %1 for key %2").arg(table, key).toStdString())
{
}

QString snakeCase(const char *fieldName)
{
    QString out;
    for (const char *p = fieldName; *p; ++p) {
        const char c = *p;
        if (c >= 'A' && c <= 'Z') {
            out += u'_';
            out += QChar(c - 'A' + 'a');
        } else {
            out += QChar(c);
        }
    }
    return out;
}

// --- Row ---------------------------------------------------------------------

Row::Row(SQLite::Statement &statement, const QString &table) : m_statement(statement), m_table(table) {}

int Row::columnCount() const
{
    return m_statement.getColumnCount();
}

int Row::indexOf(const QString &column) const
{
    // Records are read in the order of their columns: the search starts after the last found.
    const int n = m_statement.getColumnCount();
    for (int k = 0; k < n; ++k) {
        const int i = (m_next + k) % n;
        if (QAnyStringView::equal(QUtf8StringView(m_statement.getColumnName(i)), column)) {
            m_next = i + 1;
            return i;
        }
    }
    return -1;
}

QString Row::columnName(int index) const
{
    return QString::fromUtf8(m_statement.getColumnName(index));
}

const SQLite::Column Row::column(int index) const
{
    return m_statement.getColumn(index);
}

void Row::fail(const QString &column, const char *why) const
{
    const QString where = m_table.isEmpty() ? column : m_table + u'.' + column;
    throw DecodingError(QStringLiteral("Could not read %1: the column %2").arg(where, QLatin1String(why)).toStdString());
}

// --- Database ----------------------------------------------------------------

Database::Database(SQLite::Database &connection, std::unordered_map<QString, std::unique_ptr<SQLite::Statement>> &cache,
                   ColumnCache *columnCache)
    : m_connection(connection), m_cache(cache), m_columns(columnCache)
{
}

void Database::executeScript(const QString &sql)
{
    m_connection.exec(sql.toStdString());
}

SQLite::Statement &Database::prepare(const QString &sql)
{
    auto it = m_cache.find(sql);
    if (it == m_cache.end())
        it = m_cache.emplace(sql, std::make_unique<SQLite::Statement>(m_connection, sql.toStdString())).first;
    return *it->second;
}

int Database::executeWith(const QString &sql, const std::vector<DatabaseValue> &args, const NamedArguments &named)
{
    SQLite::Statement &statement = prepare(sql);
    ResetOnExit guard{statement};
    bindAll(statement, args, named);
    while (statement.executeStep()) {
    }
    return m_connection.getChanges();
}

void Database::query(const QString &sql, const std::vector<DatabaseValue> &args, const NamedArguments &named,
                     const std::function<void(const Row &)> &onRow, const QString &table)
{
    SQLite::Statement &statement = prepare(sql);
    ResetOnExit guard{statement};
    bindAll(statement, args, named);
    Row row(statement, table);
    while (statement.executeStep())
        onRow(row);
}

QStringList Database::columns(const QString &table)
{
    // The list holds while the schema's version does: a change of any table moves it.
    std::optional<qint64> version;
    if (m_columns) {
        version = scalar<qint64>(QStringLiteral("PRAGMA schema_version"));
        const auto known = m_columns->find(table);
        if (version && known != m_columns->end() && known->second.first == *version)
            return known->second.second;
    }
    QStringList names;
    query(QStringLiteral("SELECT name FROM pragma_table_info(?)"), {table}, {},
          [&](const Row &row) { names << row.value<QString>(QStringLiteral("name")); });
    if (m_columns && version)
        (*m_columns)[table] = {*version, names};
    return names;
}

qint64 Database::lastInsertRowId() const
{
    return m_connection.getLastInsertRowid();
}

bool Database::inTransaction() const
{
    return sqlite3_get_autocommit(m_connection.getHandle()) == 0;
}

QString insertStatement(const QString &table, const QStringList &columns, int rows)
{
    QStringList marks;
    for (qsizetype i = 0; i < columns.size(); ++i)
        marks << QStringLiteral("?");
    const QString row = u'(' + marks.join(QLatin1String(", ")) + u')';
    QStringList values;
    for (int i = 0; i < rows; ++i)
        values << row;
    return QStringLiteral("INSERT INTO %1 (%2) VALUES %3")
        .arg(table, columns.join(QLatin1String(", ")), values.join(QLatin1String(", ")));
}

void upsertColumns(Database &db, const QString &table, const std::vector<std::pair<QString, DatabaseValue>> &columns,
                   int keyCount)
{
    // The same few tables and column lists come again and again (a record per day of a
    // pass): each one's statement is written once per thread.
    struct Written {
        QString table;
        QStringList names;
        int keyCount;
        QString sql;
    };
    thread_local std::vector<Written> written;
    QStringList names;
    std::vector<DatabaseValue> values;
    names.reserve(qsizetype(columns.size()));
    values.reserve(columns.size());
    for (const auto &[name, value] : columns) {
        names << name;
        values.push_back(value);
    }
    auto known = std::find_if(written.begin(), written.end(), [&](const Written &w) {
        return w.keyCount == keyCount && w.table == table && w.names == names;
    });
    if (known == written.end()) {
        const QStringList keys = names.mid(0, keyCount);
        QStringList sets;
        for (qsizetype i = keyCount; i < names.size(); ++i)
            sets << names[i] + QStringLiteral(" = excluded.") + names[i];
        const QString sql = insertStatement(table, names) + QStringLiteral(" ON CONFLICT (")
            + keys.join(QLatin1String(", "))
            + (sets.isEmpty() ? QStringLiteral(") DO NOTHING")
                              : QStringLiteral(") DO UPDATE SET ") + sets.join(QLatin1String(", ")));
        known = written.insert(written.end(), Written{table, names, keyCount, sql});
    }
    db.query(known->sql, values, {}, [](const Row &) {});
}

void updateColumns(Database &db, const QString &table, const std::vector<std::pair<QString, DatabaseValue>> &columns,
                   int keyCount, const QStringList *onlyColumns)
{
    QStringList sets, keys;
    std::vector<DatabaseValue> values;
    for (size_t i = static_cast<size_t>(keyCount); i < columns.size(); ++i) {
        if (onlyColumns && !onlyColumns->contains(columns[i].first))
            continue;
        sets << columns[i].first + QStringLiteral(" = ?");
        values.push_back(columns[i].second);
    }
    QStringList keyTexts;
    for (int i = 0; i < keyCount; ++i) {
        keys << columns[static_cast<size_t>(i)].first + QStringLiteral(" = ?");
        values.push_back(columns[static_cast<size_t>(i)].second);
        const auto &v = columns[static_cast<size_t>(i)].second;
        keyTexts << (std::holds_alternative<QString>(v) ? std::get<QString>(v)
                     : std::holds_alternative<qint64>(v) ? QString::number(std::get<qint64>(v))
                                                          : QStringLiteral("?"));
    }
    if (sets.isEmpty())
        return;
    const QString sql = QStringLiteral("UPDATE %1 SET %2 WHERE %3")
                            .arg(table, sets.join(QLatin1String(", ")), keys.join(QLatin1String(" AND ")));
    db.query(sql, values, {}, [](const Row &) {});
    if (db.connection().getChanges() == 0)
        throw RecordNotFoundError(table, keyTexts.join(u','));
}

// --- DatabaseWriter ------------------------------------------------------------

DatabaseWriter::Connection::~Connection()
{
    cache.clear(); // statements before their connection
}

DatabaseWriter::~DatabaseWriter() = default;

std::shared_ptr<DatabaseWriter> DatabaseWriter::open(const QString &path, const std::function<void(Database &)> &check)
{
    configureLibrary();
    std::shared_ptr<DatabaseWriter> writer(new DatabaseWriter);
    writer->m_path = path;
    writer->m_writer = std::make_unique<Connection>();
    writer->m_writer->database =
        std::make_unique<SQLite::Database>(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
    if (sqlite3_db_readonly(writer->m_writer->database->getHandle(), "main") == 1)
        throw SQLite::Exception("attempt to write a readonly database", SQLITE_READONLY);
    // Opening has read nothing yet; the check judges the file before this connection reads.
    if (check) {
        removeLeftCopies(path);
        if (!judgedInPlace(path, check) && !judgedBesideOthers(path, check) && !judgedWithItsLog(path, check))
            judgeCopy(path, check);
    }
    configure(*writer->m_writer->database, true);
    return writer;
}

std::shared_ptr<DatabaseWriter> DatabaseWriter::inMemory()
{
    configureLibrary();
    std::shared_ptr<DatabaseWriter> writer(new DatabaseWriter);
    writer->m_writer = std::make_unique<Connection>();
    writer->m_writer->database =
        std::make_unique<SQLite::Database>(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
    configure(*writer->m_writer->database, false);
    return writer;
}

DatabaseWriter::Lease::Lease(DatabaseWriter &o) : owner(o), connection(nullptr)
{
    std::unique_lock lock(owner.m_readersMutex);
    for (;;) {
        if (!owner.m_idleReaders.empty()) {
            connection = owner.m_idleReaders.back();
            owner.m_idleReaders.pop_back();
            return;
        }
        if (owner.m_readers.size() < maximumReaders) {
            auto reader = std::make_unique<Connection>();
            reader->database = std::make_unique<SQLite::Database>(owner.m_path.toStdString(),
                                                                  SQLite::OPEN_READONLY | SQLite::OPEN_FULLMUTEX);
            reader->database->setBusyTimeout(5000);
            reader->database->exec("PRAGMA foreign_keys = ON");
            connection = reader.get();
            owner.m_readers.push_back(std::move(reader));
            return;
        }
        owner.m_readerFree.wait(lock);
    }
}

DatabaseWriter::Lease::~Lease()
{
    {
        std::lock_guard lock(owner.m_readersMutex);
        owner.m_idleReaders.push_back(connection);
    }
    owner.m_readerFree.notify_one();
}

void DatabaseWriter::begin(Database &db, const char *sql)
{
    db.connection().exec(sql);
}

void DatabaseWriter::commit(Database &db)
{
    db.connection().exec("COMMIT");
}

void DatabaseWriter::rollback(Database &db) noexcept
{
    // A failed COMMIT or an error SQLite already rolled back leaves no transaction open.
    if (sqlite3_get_autocommit(db.connection().getHandle()) == 0)
        sqlite3_exec(db.connection().getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// --- DatabaseMigrator --------------------------------------------------------------

void DatabaseMigrator::registerMigration(const QString &identifier, std::function<void(Database &)> steps)
{
    m_migrations.emplace_back(identifier, std::move(steps));
}

DatabaseMigrator DatabaseMigrator::first(size_t count) const
{
    DatabaseMigrator m;
    m.m_migrations.assign(m_migrations.begin(), m_migrations.begin() + std::min(count, m_migrations.size()));
    return m;
}

namespace {

// The migrations the file records; none when it has no bookkeeping table. Reads only.
QStringList recordedMigrations(Database &db)
{
    bool bookkept = false;
    db.query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'vesk_migrations'"), {}, {},
             [&](const Row &) { bookkept = true; });
    QStringList ids;
    if (bookkept)
        db.query(QStringLiteral("SELECT identifier FROM vesk_migrations"), {}, {},
                 [&](const Row &row) { ids << row.value<QString>(QStringLiteral("identifier")); });
    return ids;
}

} // namespace

QStringList DatabaseMigrator::appliedIdentifiers(DatabaseWriter &writer)
{
    return writer.withWriter([](Database &db) { return recordedMigrations(db); });
}

QStringList DatabaseMigrator::check(Database &db) const
{
    const QStringList applied = recordedMigrations(db);
    if (applied.isEmpty()) {
        // A new file is empty; one with a schema of its own belongs to something else.
        if (db.scalar<qint64>(QStringLiteral("SELECT COUNT(*) FROM sqlite_master")).value_or(0) > 0) {
            QStringList tables;
            db.query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), {}, {},
                     [&](const Row &row) { tables << row.value<QString>(QStringLiteral("name")); });
            const qsizetype named = 5;
            QString list = tables.mid(0, named).join(QLatin1String(", "));
            if (tables.size() > named)
                list += QStringLiteral(" and %1 more").arg(tables.size() - named);
            throw UnknownSchemaError(UnknownSchemaError::Origin::anotherProgram,
                                     tables.isEmpty()
                                         ? QStringLiteral("The file holds a schema but no record of Tamsel's migrations.")
                                         : QStringLiteral("The file holds the tables %1 but no record of Tamsel's migrations.")
                                               .arg(list));
        }
        return applied;
    }
    for (const QString &identifier : applied) {
        const bool known = std::any_of(m_migrations.begin(), m_migrations.end(),
                                       [&](const auto &migration) { return migration.first == identifier; });
        if (!known)
            throw UnknownSchemaError(
                UnknownSchemaError::Origin::newerVersion,
                QStringLiteral("The file records the migration \"%1\", which this version of Tamsel does not know.")
                    .arg(identifier));
    }
    return applied;
}

void DatabaseMigrator::migrate(DatabaseWriter &writer) const
{
    writer.withWriter([&](Database &db) {
        // Nothing is written before the first migration's transaction, so a file that is
        // refused (by a failing migration or below) stays exactly as it was.
        const QStringList applied = check(db);

        for (const auto &[identifier, steps] : m_migrations) {
            if (applied.contains(identifier))
                continue;
            db.executeScript(QStringLiteral("PRAGMA foreign_keys = OFF"));
            try {
                db.executeScript(QStringLiteral("BEGIN IMMEDIATE"));
                db.executeScript(
                    QStringLiteral("CREATE TABLE IF NOT EXISTS vesk_migrations (identifier TEXT NOT NULL PRIMARY KEY)"));
                steps(db);
                db.execute(QStringLiteral("INSERT INTO vesk_migrations (identifier) VALUES (?)"), identifier);
                QString violation;
                db.query(QStringLiteral("PRAGMA foreign_key_check"), {}, {}, [&](const Row &row) {
                    if (violation.isEmpty())
                        violation = row.value<QString>(row.columnName(0));
                });
                if (!violation.isEmpty())
                    throw SQLite::Exception(
                        QStringLiteral("FOREIGN KEY constraint failed in table %1").arg(violation).toStdString(),
                        SQLITE_CONSTRAINT_FOREIGNKEY);
                db.executeScript(QStringLiteral("COMMIT"));
            } catch (...) {
                DatabaseWriter::rollback(db);
                db.clearStatementCache();
                db.connection().exec("PRAGMA foreign_keys = ON");
                throw;
            }
            db.executeScript(QStringLiteral("PRAGMA foreign_keys = ON"));
        }
        db.clearStatementCache();
    });
}
