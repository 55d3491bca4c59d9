#include "BenchRatio.h"

#include "journal/Text.h"
#include "versions/MarkdownExport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Ten years of daily pages, one in ten with a retained other version.
std::vector<DaySummary> tenYears()
{
    const QString text = QStringLiteral("# A day\n\nSome words about the day, written slowly and with care. ").repeated(12);
    std::vector<DaySummary> days;
    LocalDate date{2016, 1, 1};
    for (int i = 0; i < 3650; ++i, date = date.addingDays(1)) {
        DaySummary s;
        s.entry.id = QUuid::createUuid();
        s.entry.entryDate = date;
        s.entry.markdown = text;
        s.entry.wordCount = WordCounter::count(text); // as the journal stores it
        SessionPayload session;
        session.id = QUuid::createUuid();
        session.activeSeconds = 600 + i % 300;
        s.shown = EntryVersion(text, 900, std::nullopt, {session});
        if (i % 10 == 0)
            s.alternates = {EntryVersion(text + QStringLiteral("other"), 900, std::nullopt, {})};
        days.push_back(std::move(s));
    }
    return days;
}

// Each run exports into a fresh folder, as a first export does.
void exportTenYears(benchmark::State &state)
{
    const auto days = tenYears();
    QTemporaryDir dir;
    int run = 0;
    for (auto _ : state) {
        MarkdownExporter::exportAll(days, dir.filePath(QString::number(++run)), LocalDate{2026, 1, 1});
        state.PauseTiming();
        QDir(dir.filePath(QString::number(run))).removeRecursively();
        state.ResumeTiming();
    }
}
BENCHMARK(exportTenYears)->Unit(benchmark::kMillisecond);

// The floor: the same bytes under the same names, written with plain file writes into a
// fresh folder and made durable with one sync of its file system, as the export is.
void plainWrites(benchmark::State &state)
{
    const auto days = tenYears();
    std::vector<std::pair<QString, QByteArray>> files;
    for (const DaySummary &s : days) {
        const QString name = s.entry.entryDate.description();
        files.emplace_back(name + ".md", MarkdownExporter::markdown(s).toUtf8());
        for (size_t i = 0; i < s.alternates.size(); ++i)
            files.emplace_back(name + " other version " + QString::number(i + 1) + ".md",
                               MarkdownExporter::markdown(s, &s.alternates[i]).toUtf8());
    }
    QTemporaryDir dir;
    int run = 0;
    for (auto _ : state) {
        const QDir folder(dir.filePath(QString::number(++run) + "/Tamsel 2026-01-01"));
        QDir().mkpath(folder.path());
        for (const auto &[name, bytes] : files) {
            QFile f(folder.filePath(name));
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
                state.SkipWithError("write failed");
        }
        const int fd = ::open(QFile::encodeName(folder.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::syncfs(fd) != 0)
            state.SkipWithError("sync failed");
        ::close(fd);
        state.PauseTiming();
        QDir(dir.filePath(QString::number(run))).removeRecursively();
        state.ResumeTiming();
    }
}
BENCHMARK(plainWrites)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return runWithRatios(argc, argv, {{"exportTenYears", "plainWrites"}});
}
