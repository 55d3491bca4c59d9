/*
 * Exercises the Markdown journal export. Helpers build day summaries with a shown version,
 * optional alternates, sessions and a goal. Each test runs MarkdownExporter::exportAll or markdown
 * on them and checks the files or text produced. exportAll writes into a dated folder under the
 * chosen path: one file per shown version plus one per alternate, each with a front-matter block
 * before the text. The tests cover reruns into the same folder, empty input, locale-independent
 * numbers, failures partway through, removal of temporary files an interrupted run left behind,
 * and refusal to follow symbolic links.
 */
#include "journal/Text.h"
#include "versions/MarkdownExport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <clocale>

namespace {

// Builds one session whose open and active seconds both equal the given value, so the exported
// minutes depend only on that argument.
SessionPayload session(double active)
{
    SessionPayload s;
    s.id = QUuid::createUuid();
    s.startedAt = Instant::fromUtc(2026, 3, 1, 9);
    s.openSeconds = active;
    s.activeSeconds = active;
    return s;
}

// Builds a day whose stored entry and shown version carry the same text. The shown version gets a
// completion time only when completed is set, and a session only when active is positive, so
// active 0 exports as 0.0 minutes.
DaySummary day(const LocalDate &date, const QString &text, std::optional<qint64> goal, double active,
               bool completed = false, bool archived = false)
{
    DaySummary s;
    s.entry.id = QUuid::createUuid();
    s.entry.entryDate = date;
    s.entry.timezoneId = QStringLiteral("UTC");
    s.entry.markdown = text;
    s.entry.wordCount = WordCounter::count(text); // as the journal stores it
    s.entry.createdAt = s.entry.updatedAt = date.date();
    if (archived)
        s.entry.archivedAt = date.date().addingSeconds(86'400);
    s.shown = EntryVersion(text, goal, completed ? std::optional(date.date()) : std::nullopt,
                           active > 0 ? std::vector{session(active)} : std::vector<SessionPayload>{});
    return s;
}

QString read(const QString &path)
{
    QFile f(path);
    // Returns a marker instead of an empty string, so a missing file fails the comparison with a
    // visible value rather than matching an empty expectation.
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromUtf8(f.readAll());
}

QStringList files(const QString &folder)
{
    // Lists folders as well as files, so a folder left where a file belongs also shows up. Name
    // order puts "2026-03-01 other version 1.md" before "2026-03-01.md" because a space sorts
    // before a dot.
    return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class MarkdownExportTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // The export date passed to exportAll; it gives the folder its 2026-03-04 suffix regardless of
    // the machine's clock.
    const LocalDate today{2026, 3, 4};

    std::vector<DaySummary> threeDays()
    {
        // 930 active seconds give minutes_written 15.5 and a 900-second goal gives goal_minutes
        // 15. The alternate's 90 s and 150-second goal export as 1.5 and 2.
        DaySummary first = day({2026, 3, 1}, QStringLiteral("# First\n\nWe wrote/read."), 900, 930, true, true);
        first.alternates = {EntryVersion(QStringLiteral("Other take"), 150, std::nullopt, {session(90)})};
        // The second day has no goal, so no goal lines are written for it. The third has empty
        // text and no session, so it exports words 0 and minutes 0.0.
        return {first, day({2026, 3, 2}, QStringLiteral("no goal here\n"), std::nullopt, 59),
                day({2026, 3, 3}, QString(), 600, 0)};
    }

private slots:
    void cleanup()
    {
        // Removing and recreating the temporary folder leaves it empty but present, so one test's
        // files and links never mix with the next test's.
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
    }

    void threeDaysFileByFile()
    {
        const QString picked = dir.filePath("picked/deeper");
        QList<std::pair<qsizetype, qsizetype>> progress;
        // The callback runs once per file written, with the count done and the total: three days
        // plus one alternate give four.
        const QString folder = MarkdownExporter::exportAll(threeDays(), picked, today, [&](qsizetype done, qsizetype total) {
            progress.append({done, total});
        });
        // A chosen folder that does not exist yet, here two levels deep, is created, and the
        // export goes into a dated subfolder inside it.
        QCOMPARE(folder, QDir(picked).filePath("Tamsel 2026-03-04"));
        QCOMPARE(progress, (QList<std::pair<qsizetype, qsizetype>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
        QCOMPARE(files(folder), (QStringList{"2026-03-01 other version 1.md", "2026-03-01.md", "2026-03-02.md",
                                             "2026-03-03.md"}));
        // The expected front-matter order is date, minutes, goal lines when a goal exists, words,
        // archived, then other_versions when alternates exist. The text ends with one newline,
        // added only when missing, as the second and third days show.
        QCOMPARE(read(folder + "/2026-03-01.md"),
                 QStringLiteral("---\ndate: 2026-03-01\nminutes_written: 15.5\ngoal_minutes: 15\ngoal_completed: true\n"
                                "words: 4\narchived: true\nother_versions: 1\n---\n\n# First\n\nWe wrote/read.\n"));
        // An alternate's file repeats the day's date and archived state but has its own minutes,
        // goal and word count, and carries other_version in place of a count.
        QCOMPARE(read(folder + "/2026-03-01 other version 1.md"),
                 QStringLiteral("---\ndate: 2026-03-01\nminutes_written: 1.5\ngoal_minutes: 2\ngoal_completed: false\n"
                                "words: 2\narchived: true\nother_version: true\n---\n\nOther take\n"));
        QCOMPARE(read(folder + "/2026-03-02.md"),
                 QStringLiteral("---\ndate: 2026-03-02\nminutes_written: 1.0\nwords: 3\narchived: false\n---\n\n"
                                "no goal here\n"));
        QCOMPARE(read(folder + "/2026-03-03.md"),
                 QStringLiteral("---\ndate: 2026-03-03\nminutes_written: 0.0\ngoal_minutes: 10\ngoal_completed: false\n"
                                "words: 0\narchived: false\n---\n\n\n"));
    }

    // The words line takes the count the page stores for its own text only where no other
    // build could have counted it differently; another shown version is counted.
    void wordsLine_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("stored");
        QTest::addColumn<bool>("alternateShown");
        QTest::addColumn<qint64>("words");
        QTest::newRow("page text, stored count") << QStringLiteral("one two three") << qint64(3) << false << qint64(3);
        QTest::newRow("other script, counted") << QStringLiteral("Grüße aus Köln") << qint64(7) << false << qint64(3);
        QTest::newRow("shown version, counted") << QStringLiteral("one two three") << qint64(3) << true << qint64(1);
    }
    void wordsLine()
    {
        QFETCH(QString, text);
        QFETCH(qint64, stored);
        QFETCH(bool, alternateShown);
        QFETCH(qint64, words);
        // Sessions and goal stay fixed; only the stored count and which version is shown vary, and
        // the check looks for the exact words line.
        DaySummary s = day({2026, 3, 1}, text, 900, 60);
        s.entry.wordCount = stored;
        if (alternateShown) {
            // The original text moves to an alternate and the shown version becomes one word, so
            // the expected 1 can only come from counting the shown text, not from the stored 3.
            s.alternates = {s.shown};
            s.shown = EntryVersion(QStringLiteral("elsewhere"), 900, std::nullopt, {});
        }
        QVERIFY(MarkdownExporter::markdown(s).contains(QStringLiteral("\nwords: %1\n").arg(words)));
    }

    void exportingAgainReplaces()
    {
        const QString first = MarkdownExporter::exportAll(threeDays(), dir.path(), today);
        // A file the exporter did not write, placed in the export folder before the second run.
        QFile stray(first + "/notes.txt");
        QVERIFY(stray.open(QIODevice::WriteOnly));
        stray.close();
        auto changed = threeDays();
        changed[1] = day({2026, 3, 2}, QStringLiteral("short"), std::nullopt, 3);
        const QString second = MarkdownExporter::exportAll(changed, dir.path(), today);
        // A second export on the same day reuses the same folder and overwrites the changed day's
        // file; its 3 s export as 0.1 minutes.
        QCOMPARE(second, first);
        QCOMPARE(read(first + "/2026-03-02.md"),
                 QStringLiteral("---\ndate: 2026-03-02\nminutes_written: 0.1\nwords: 1\narchived: false\n---\n\nshort\n"));
        QCOMPARE(files(first).size(), 5); // the stray file stays
    }

    void nothingToExport()
    {
        // An empty list still creates the dated folder and returns its path.
        const QString folder = MarkdownExporter::exportAll({}, dir.path(), today);
        QVERIFY(QFileInfo(folder).isDir());
        QVERIFY(files(folder).isEmpty());
    }

    void minutes_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("line");
        // Worked values: 59 s is 0.983 min, printed 1.0; 3 s is 0.05, printed 0.1; 2 s is 0.033,
        // printed 0.0; 90 s is exactly 1.5.
        QTest::newRow("59 s") << 59.0 << QStringLiteral("minutes_written: 1.0");
        QTest::newRow("3 s") << 3.0 << QStringLiteral("minutes_written: 0.1");
        QTest::newRow("2 s") << 2.0 << QStringLiteral("minutes_written: 0.0");
        QTest::newRow("90 s") << 90.0 << QStringLiteral("minutes_written: 1.5");
        QTest::newRow("none") << 0.0 << QStringLiteral("minutes_written: 0.0");
    }
    void minutes()
    {
        QFETCH(double, seconds);
        QFETCH(QString, line);
        // The decimal point never follows the user's locale.
        const QLocale previous;
        // German writes a comma for the decimal point and a dot between groups. Both Qt's default
        // locale and the C library locale are switched, so formatting from either source would
        // show up.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        std::setlocale(LC_ALL, "de_DE.UTF-8");
        // A goal of 1,000,000 s is 16666.67 minutes; the expected 16666 shows goal minutes cut to
        // a whole number and printed without a group separator.
        const QString text = MarkdownExporter::markdown(day({2026, 3, 1}, QStringLiteral("x"), 1'000'000, seconds));
        // Both locales are restored before any check, so a failing check cannot leave later tests
        // running under German settings.
        std::setlocale(LC_ALL, "C");
        QLocale::setDefault(previous);
        // Matching whole lines keeps "minutes_written: 1.0" from matching a longer value such as
        // 1.05; on failure the full text is printed.
        QVERIFY2(text.split(u'\n').contains(line), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("\ngoal_minutes: 16666\n")));
    }

    void failures()
    {
        // A file where the export folder belongs: nothing is written.
        QFile blocker(dir.filePath("Tamsel 2026-03-04"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // With a plain file at the dated folder's path, the folder cannot be made and exportAll
        // throws ExportError.
        QVERIFY_THROWS_EXCEPTION(ExportError, MarkdownExporter::exportAll(threeDays(), dir.path(), today));

        // A folder in the way of the second day's file: the first day stays, the third is not written.
        const QString picked = dir.filePath("picked");
        // mkpath turns the second day's file path into a folder, so writing that file fails after
        // the first day is done. The checks below show the run stops at that failure without
        // removing what it already wrote.
        QVERIFY(QDir().mkpath(picked + "/Tamsel 2026-03-04/2026-03-02.md"));
        QVERIFY_THROWS_EXCEPTION(ExportError, MarkdownExporter::exportAll(threeDays(), picked, today));
        QVERIFY(read(picked + "/Tamsel 2026-03-04/2026-03-01.md").startsWith(QStringLiteral("---\ndate: 2026-03-01")));
        QVERIFY(!QFile::exists(picked + "/Tamsel 2026-03-04/2026-03-03.md"));
    }

    // A temporary file that an ended export left behind (killed while writing) goes with
    // the next export into that folder; anything else by a similar name stays.
    void leftoversOfAnEndedExport_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("removed");
        // Names that go have a leading dot, then a day's file name with a valid date and any
        // version number above zero, then eight lower-case hex digits and a final .tmp. Only
        // regular files go, so a folder or link by such a name stays.
        QTest::newRow("a day's file") << ".2026-03-02.md.0a1b2c3d.tmp" << "file" << true;
        QTest::newRow("an other version") << ".2026-03-01 other version 1.md.ffffffff.tmp" << "file" << true;
        QTest::newRow("a day not exported now") << ".1999-12-31 other version 12.md.00000000.tmp" << "file" << true;
        QTest::newRow("no leading dot") << "2026-03-02.md.0a1b2c3d.tmp" << "file" << false;
        QTest::newRow("seven digits") << ".2026-03-02.md.0a1b2c3.tmp" << "file" << false;
        QTest::newRow("upper case digits") << ".2026-03-02.md.0A1B2C3D.tmp" << "file" << false;
        QTest::newRow("not a day") << ".2026-13-02.md.0a1b2c3d.tmp" << "file" << false;
        QTest::newRow("another name") << ".notes.md.0a1b2c3d.tmp" << "file" << false;
        QTest::newRow("version zero") << ".2026-03-01 other version 0.md.0a1b2c3d.tmp" << "file" << false;
        QTest::newRow("more after it") << ".2026-03-02.md.0a1b2c3d.tmp.bak" << "file" << false;
        QTest::newRow("a folder") << ".2026-03-02.md.0a1b2c3d.tmp" << "folder" << false;
        QTest::newRow("a link") << ".2026-03-02.md.0a1b2c3d.tmp" << "link" << false;
    }
    void leftoversOfAnEndedExport()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(bool, removed);
        const QString folder = dir.filePath("Tamsel 2026-03-04");
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + u'/' + name;
        const QString target = dir.filePath("target.md");
        // For a link, the content goes to a target outside the export folder and a link with the
        // leftover name points at it, so the test can check the target is untouched.
        QFile file(kind == "link" ? target : path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("partly written");
        file.close();
        // A folder takes the file's place under the same name and holds a child, so removing it
        // would take a recursive delete.
        if (kind == "folder")
            QVERIFY(QFile::remove(path) && QDir().mkpath(path + "/inside"));
        // QFile::link makes a symbolic link on Unix-like systems.
        if (kind == "link")
            QVERIFY(QFile::link(target, path));

        MarkdownExporter::exportAll(threeDays(), dir.path(), today);
        // exists() follows links, so isSymLink() is checked as well to detect a link left in
        // place.
        QCOMPARE(QFileInfo(path).exists() || QFileInfo(path).isSymLink(), !removed);
        // Hidden is needed because leftover names start with a dot; four exported files remain,
        // plus the leftover when it is kept.
        const auto everything = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
        QCOMPARE(QDir(folder).entryList(everything).size(), removed ? 4 : 5);
        if (kind == "folder")
            QVERIFY(QFileInfo(path + "/inside").isDir());
        if (kind == "link") {
            QVERIFY(QFileInfo(path).isSymLink());
            // The link is kept and its target's content is unchanged.
            QCOMPARE(read(target), QStringLiteral("partly written"));
        }
    }

    // Links cannot carry the export outside the chosen folder.
    void linksAreNotFollowed()
    {
        const QString outside = dir.filePath("outside");
        QVERIFY(QDir().mkpath(outside));
        QFile target(outside + "/victim.md");
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.write("keep me");
        target.close();

        const QString picked = dir.filePath("picked");
        QVERIFY(QDir().mkpath(picked + "/Tamsel 2026-03-04"));
        // A link at the second day's file path points at a file outside the chosen folder.
        QVERIFY(QFile::link(outside + "/victim.md", picked + "/Tamsel 2026-03-04/2026-03-02.md"));
        MarkdownExporter::exportAll(threeDays(), picked, today);
        QCOMPARE(read(outside + "/victim.md"), QStringLiteral("keep me"));
        // The export replaces the link with a regular file, while the file it pointed at keeps its
        // content.
        QVERIFY(!QFileInfo(picked + "/Tamsel 2026-03-04/2026-03-02.md").isSymLink());
        QVERIFY(read(picked + "/Tamsel 2026-03-04/2026-03-02.md").startsWith(QStringLiteral("---\ndate: 2026-03-02")));

        const QString other = dir.filePath("other");
        QVERIFY(QDir().mkpath(other));
        // When the dated folder itself is a link, exportAll throws ExportError instead of writing
        // through it, and the outside folder still holds only its one file.
        QVERIFY(QFile::link(outside, other + "/Tamsel 2026-03-04"));
        QVERIFY_THROWS_EXCEPTION(ExportError, MarkdownExporter::exportAll(threeDays(), other, today));
        QCOMPARE(files(outside), QStringList{"victim.md"});
    }
};

QTEST_GUILESS_MAIN(MarkdownExportTest)
#include "tst_markdownexport.moc"
