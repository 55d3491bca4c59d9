#include "MarkdownExport.h"

#include "journal/Text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <charconv>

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

void writeFile(const QString &path, const QString &text)
{
    // A symbolic link in the export folder is replaced, never written through, so that
    // nothing lands outside the folder.
    if (QFileInfo(path).isSymLink() && !QFile::remove(path))
        fail(QStringLiteral("Could not replace"), path, QStringLiteral("the link cannot be removed"));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("Could not write"), path, file.errorString());
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        fail(QStringLiteral("Could not write"), path, reason);
    }
    if (!file.commit())
        fail(QStringLiteral("Could not write"), path, file.errorString());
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
    out += QStringLiteral("\nwords: ") + QString::number(WordCounter::count(v.markdown));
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
                                    const LocalDate &date)
{
    const QString exportFolder = QDir(folder).filePath(QStringLiteral("Tamsel ") + date.description());
    // An existing link of that name could lead anywhere; only a real folder is reused.
    if (QFileInfo(exportFolder).isSymLink())
        fail(QStringLiteral("Could not create the folder"), exportFolder, QStringLiteral("a link is in the way"));
    if (!QDir().mkpath(exportFolder) || !QFileInfo(exportFolder).isDir())
        fail(QStringLiteral("Could not create the folder"), exportFolder,
             QFileInfo::exists(exportFolder) ? QStringLiteral("a file is in the way")
                                             : QStringLiteral("it cannot be created here"));
    const QDir dir(exportFolder);
    for (const DaySummary &summary : summaries) {
        // File names come from the day's digits alone.
        const QString day = summary.entry.entryDate.description();
        writeFile(dir.filePath(day + QStringLiteral(".md")), markdown(summary));
        for (size_t i = 0; i < summary.alternates.size(); ++i)
            writeFile(dir.filePath(day + QStringLiteral(" other version ") + QString::number(i + 1) + QStringLiteral(".md")),
                      markdown(summary, &summary.alternates[i]));
    }
    return exportFolder;
}
