#include "MarkdownExport.h"

#include "journal/Text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "%.1f" without the C locale's say: the decimal point is always a dot.
QString oneDecimal(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

[[noreturn]] void fail(const QString &what, const QString &path, const QString &reason)
{
    throw ExportError((what + QLatin1Char(' ') + QDir::toNativeSeparators(path) + QStringLiteral(": ") + reason)
                          .toStdString());
}

// The temporary name of a file being written: "." + its name + "." + eight hex digits + ".tmp".
QByteArray temporaryName(const QString &name)
{
    return QFile::encodeName(QLatin1Char('.') + name
                             + QStringLiteral(".%1.tmp").arg(QRandomGenerator::global()->generate(), 8, 16,
                                                             QLatin1Char('0')));
}

// Whether a name is a temporary name of a day's file or of an other version's file.
bool isTemporaryName(const QString &name)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\.(-?[0-9]+-[0-9]{2}-[0-9]{2})( other version [1-9][0-9]*)?\\.md\\.[0-9a-f]{8}\\.tmp$"));
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch())
        return false;
    const QString day = match.captured(1);
    const auto date = LocalDate::fromString(day);
    return date && date->description() == day;
}

// The export folder, open for the whole export so that every file lands in the folder
// that was checked, whatever happens to its path meanwhile.
class Folder {
public:
    explicit Folder(const QString &path) : m_path(path)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (m_fd < 0)
            fail(QStringLiteral("Could not open the folder"), path, qt_error_string(errno));
    }
    ~Folder() { ::close(m_fd); }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    // Writes the file under a temporary name and renames it over the target, so a reader
    // sees the old file or the new one whole. The rename replaces a symbolic link of that
    // name rather than writing through it, so nothing lands outside the folder.
    void write(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_path + QLatin1Char('/') + name;
        QByteArray temporary;
        int fd = -1;
        for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
            temporary = temporaryName(name);
            fd = ::openat(m_fd, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0)
            fail(QStringLiteral("Could not write"), path, qt_error_string(errno));
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const int error = n < 0 ? errno : ENOSPC;
                ::close(fd);
                ::unlinkat(m_fd, temporary.constData(), 0);
                fail(QStringLiteral("Could not write"), path, qt_error_string(error));
            }
            done += n;
        }
        if (::close(fd) != 0 || ::renameat(m_fd, temporary.constData(), m_fd, QFile::encodeName(name).constData()) != 0) {
            const int error = errno;
            ::unlinkat(m_fd, temporary.constData(), 0);
            fail(QStringLiteral("Could not write"), path, qt_error_string(error));
        }
    }

    // An export that was killed while writing leaves its temporary file; the next export
    // removes such files. Only regular files by exactly that naming go, never what a link
    // points to; one that cannot be removed does not stop the export.
    void removeLeftovers()
    {
        const int listing = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0)
            return;
        DIR *entries = ::fdopendir(listing);
        if (!entries) {
            ::close(listing);
            return;
        }
        std::vector<QByteArray> leftovers;
        while (const dirent *entry = ::readdir(entries))
            if (isTemporaryName(QFile::decodeName(entry->d_name)))
                leftovers.emplace_back(entry->d_name);
        ::closedir(entries);
        for (const QByteArray &name : leftovers) {
            struct stat status;
            if (::fstatat(m_fd, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
                ::unlinkat(m_fd, name.constData(), 0);
        }
    }

    // One sync of the folder's file system makes every file written so far durable.
    bool sync() { return ::syncfs(m_fd) == 0; }

private:
    QString m_path;
    int m_fd = -1;
};

// The page stores the count of its own text, kept by every write of the text; it is taken
// when the file holds that text and the count cannot have moved with the Qt it was made
// under. Any other text is counted.
qint64 wordCount(const DaySummary &summary, const EntryVersion &v)
{
    const bool pageText = v.markdown.constData() == summary.entry.markdown.constData()
        || v.markdown == summary.entry.markdown;
    if (pageText && summary.entry.wordCount >= 0 && WordCounter::countIsOwnRule(v.markdown))
        return summary.entry.wordCount;
    return WordCounter::count(v.markdown);
}

} // namespace

QString MarkdownExporter::markdown(const DaySummary &summary, const EntryVersion *version)
{
    const EntryVersion &v = version ? *version : summary.shown;
    const QLatin1StringView yes("true"), no("false");
    QString out;
    out.reserve(v.markdown.size() + 160);
    out += QStringLiteral("---\ndate: ") + summary.entry.entryDate.description();
    out += QStringLiteral("\nminutes_written: ") + oneDecimal(v.totalActiveSeconds() / 60);
    if (v.goalSeconds) {
        out += QStringLiteral("\ngoal_minutes: ") + QString::number(*v.goalSeconds / 60);
        out += QStringLiteral("\ngoal_completed: ") + (v.completedAt ? yes : no);
    }
    out += QStringLiteral("\nwords: ") + QString::number(wordCount(summary, v));
    out += QStringLiteral("\narchived: ") + (summary.entry.isArchived() ? yes : no);
    if (version)
        out += QStringLiteral("\nother_version: true");
    else if (!summary.alternates.empty())
        out += QStringLiteral("\nother_versions: ") + QString::number(summary.alternates.size());
    out += QStringLiteral("\n---\n\n");
    out += v.markdown;
    if (!v.markdown.endsWith(QLatin1Char('\n')))
        out += QLatin1Char('\n');
    return out;
}

QString MarkdownExporter::exportAll(const std::vector<DaySummary> &summaries, const QString &folder,
                                    const LocalDate &date, const Progress &progress)
{
    const QString exportFolder = QDir(folder).filePath(QStringLiteral("Tamsel ") + date.description());
    // An existing link of that name could lead anywhere; only a real folder is reused.
    if (QFileInfo(exportFolder).isSymLink())
        fail(QStringLiteral("Could not create the folder"), exportFolder, QStringLiteral("a link is in the way"));
    if (!QDir().mkpath(exportFolder) || !QFileInfo(exportFolder).isDir())
        fail(QStringLiteral("Could not create the folder"), exportFolder,
             QFileInfo::exists(exportFolder) ? QStringLiteral("a file is in the way")
                                             : QStringLiteral("it cannot be created here"));
    Folder dir(exportFolder);
    dir.removeLeftovers();
    qsizetype total = 0;
    for (const DaySummary &summary : summaries)
        total += 1 + qsizetype(summary.alternates.size());
    qsizetype written = 0;
    auto write = [&](const QString &name, const QString &text) {
        dir.write(name, text.toUtf8());
        if (progress)
            progress(++written, total);
    };
    try {
        for (const DaySummary &summary : summaries) {
            // File names come from the day's digits alone.
            const QString day = summary.entry.entryDate.description();
            write(day + QStringLiteral(".md"), markdown(summary));
            for (size_t i = 0; i < summary.alternates.size(); ++i)
                write(day + QStringLiteral(" other version ") + QString::number(i + 1) + QStringLiteral(".md"),
                      markdown(summary, &summary.alternates[i]));
        }
    } catch (const ExportError &) {
        dir.sync(); // the files written before the failure stay, and stay durable
        throw;
    }
    if (!dir.sync())
        fail(QStringLiteral("Could not save"), exportFolder, qt_error_string(errno));
    return exportFolder;
}
