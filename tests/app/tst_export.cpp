#include "TamselApp.h"
#include "journal/JournalStore.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <mutex>
#include <sqlite3.h>

namespace {

// Whether each read of every day's page ran on the main thread, as SQLite saw it.
std::mutex readsMutex;
QList<bool> readsOfAllDays;

int noteStatement(unsigned, void *, void *, void *sql)
{
    if (QByteArray(static_cast<const char *>(sql)).contains("FROM entries ORDER BY entry_date")) {
        std::lock_guard lock(readsMutex);
        readsOfAllDays.append(QThread::currentThread() == qApp->thread());
    }
    return 0;
}

// Installed on every connection the process opens.
int watchStatements(sqlite3 *db, char **, const void *)
{
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, noteStatement, nullptr);
    return SQLITE_OK;
}

QList<bool> takeReads()
{
    std::lock_guard lock(readsMutex);
    return std::exchange(readsOfAllDays, {});
}

} // namespace

// The export command on a real journal file: the files are written while the window's
// event loop runs, with the progress shown over the window.
class ExportTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<JournalStore> m_store;
    const LocalDate m_today{2026, 3, 31};

    // Picks `folder` in the folder dialog as soon as it opens.
    static void pickFolder(const QString &folder)
    {
        QTimer::singleShot(0, [folder] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            dialog->setDirectory(folder);
            QMetaObject::invokeMethod(dialog, "accept");
        });
    }

    QTimer m_alertCloser;
    QString m_alert;
    QUrl m_revealed;

    // Runs the export command into `folder` and returns its progress dialog, if it shows one.
    QPointer<QProgressDialog> exportInto(const QString &folder, QWidget &window,
                                         const TamselApp::FolderOpener &openFolder = {})
    {
        pickFolder(folder);
        TamselApp::exportAllWriting(m_store, m_today, &window, openFolder);
        return window.findChild<QProgressDialog *>();
    }

public slots:
    // Stands in for the file manager.
    void reveal(const QUrl &url) { m_revealed = url; }

private slots:
    void initTestCase()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "reveal");
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(watchStatements));
    }
    void cleanupTestCase()
    {
        sqlite3_reset_auto_extension();
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    }

    void init()
    {
        m_revealed.clear();
        // An alert may run its own loop: note its text and close it.
        m_alert.clear();
        connect(&m_alertCloser, &QTimer::timeout, this, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                m_alert = box->text();
                box->accept();
            }
        });
        m_alertCloser.start(0);
        m_dir = std::make_unique<QTemporaryDir>();
        m_store = JournalStore::open(m_dir->filePath(QStringLiteral("journal.sqlite")));
        for (int day = 1; day <= 30; ++day) {
            const LocalDate date{2026, 3, day};
            Entry page;
            page.id = QUuid::createUuid();
            page.entryDate = date;
            page.timezoneId = QStringLiteral("UTC");
            page.markdown = QStringLiteral("Day %1 of the month.").arg(day);
            page.updatedAt = page.createdAt = Instant::fromUtc(2026, 3, day, 5);
            m_store->writer().write([&](Database &db) { insertRecord(db, page); });
        }
    }
    void cleanup()
    {
        m_alertCloser.stop();
        m_alertCloser.disconnect();
        m_store.reset();
        m_dir.reset();
    }

    void writesWhileTheWindowRuns()
    {
        QWidget window;
        window.show();
        const QString picked = m_dir->filePath(QStringLiteral("picked"));
        QVERIFY(QDir().mkpath(picked));
        const QPointer<QProgressDialog> progress = exportInto(picked, window);

        // The command has returned; the progress is shown over the window and fed as files are written.
        QVERIFY(progress);
        QCOMPARE(progress->windowModality(), Qt::WindowModal);
        auto *bar = progress->findChild<QProgressBar *>();
        QVERIFY(bar);
        QSignalSpy advanced(bar, &QProgressBar::valueChanged);
        const QString folder = picked + QStringLiteral("/Tamsel 2026-03-31");
        QTRY_VERIFY(!progress);
        QVERIFY(!advanced.isEmpty());
        QVERIFY(m_alert.isEmpty());
        QCOMPARE(m_revealed, QUrl::fromLocalFile(folder));
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 30);
        QFile day(folder + QStringLiteral("/2026-03-07.md"));
        QVERIFY(day.open(QIODevice::ReadOnly));
        QVERIFY(day.readAll().endsWith("\n\nDay 7 of the month.\n"));
    }

    // Reading ten years of days takes long enough to freeze the window: the days are read
    // by the worker, on a connection of its own.
    void readsTheDaysOffTheWindowsThread()
    {
        QWidget window;
        window.show();
        const QString picked = m_dir->filePath(QStringLiteral("picked"));
        QVERIFY(QDir().mkpath(picked));
        takeReads();
        const QPointer<QProgressDialog> progress = exportInto(picked, window);
        QVERIFY(progress);
        QTRY_VERIFY(!progress);
        QCOMPARE(takeReads(), QList<bool>{false});
        QVERIFY(m_alert.isEmpty());
        QCOMPARE(QDir(picked + QStringLiteral("/Tamsel 2026-03-31")).entryList(QDir::Files).size(), 30);
    }

    // With no file manager to show the folder, the person is told where the files went.
    void folderThatCannotBeShown_data()
    {
        QTest::addColumn<int>("days");
        QTest::addColumn<QString>("written");
        QTest::newRow("thirty days") << 30 << QStringLiteral("30 days were written to");
        QTest::newRow("one day") << 1 << QStringLiteral("1 day was written to");
    }
    void folderThatCannotBeShown()
    {
        QFETCH(int, days);
        QFETCH(QString, written);
        m_store->writer().write([&](Database &db) {
            db.execute(QStringLiteral("DELETE FROM entries WHERE entry_date > ?"), LocalDate{2026, 3, days});
        });
        QWidget window;
        window.show();
        const QString picked = m_dir->filePath(QStringLiteral("picked"));
        QVERIFY(QDir().mkpath(picked));
        QList<QUrl> asked;
        const QPointer<QProgressDialog> progress = exportInto(picked, window, [&](const QUrl &url) {
            asked.append(url);
            return false;
        });
        QVERIFY(progress);
        QTRY_VERIFY(!progress && !m_alert.isEmpty());
        const QString folder = picked + QStringLiteral("/Tamsel 2026-03-31");
        QCOMPARE(asked, QList<QUrl>{QUrl::fromLocalFile(folder)});
        QCOMPARE(m_alert, QStringLiteral("The export is done, but its folder could not be shown. ") + written + u' '
                              + QDir::toNativeSeparators(folder) + u'.');
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), days);
    }

    // The folder dialog starts in the person's documents, or home when there are none,
    // not in whatever folder the application was started from.
    void folderDialogStartsInDocuments_data()
    {
        QTest::addColumn<bool>("documents");
        QTest::newRow("documents") << true;
        QTest::newRow("no documents") << false;
    }
    void folderDialogStartsInDocuments()
    {
        QFETCH(bool, documents);
        const QString home = m_dir->filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        if (documents)
            QVERIFY(QDir().mkpath(home + QStringLiteral("/Documents")));
        const QByteArray previousHome = qgetenv("HOME");
        const QByteArray previousConfig = qgetenv("XDG_CONFIG_HOME");
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", previousHome);
            if (previousConfig.isNull())
                qunsetenv("XDG_CONFIG_HOME");
            else
                qputenv("XDG_CONFIG_HOME", previousConfig);
        });
        qputenv("HOME", QFile::encodeName(home));
        qunsetenv("XDG_CONFIG_HOME");

        QString shown;
        QTimer::singleShot(0, [&shown] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            shown = dialog->directory().absolutePath();
            dialog->reject();
        });
        QWidget window;
        window.show();
        TamselApp::exportAllWriting(m_store, m_today, &window);
        QCOMPARE(shown, documents ? home + QStringLiteral("/Documents") : home);
        QVERIFY(!window.findChild<QProgressDialog *>());
    }

    void failureMidwayShowsTheError()
    {
        QWidget window;
        window.show();
        const QString picked = m_dir->filePath(QStringLiteral("blocked"));
        QVERIFY(QDir().mkpath(picked + QStringLiteral("/Tamsel 2026-03-31/2026-03-10.md")));
        const QPointer<QProgressDialog> progress = exportInto(picked, window);
        QVERIFY(progress);
        QTRY_VERIFY(!progress && !m_alert.isEmpty());
        QVERIFY2(m_alert.contains(QStringLiteral("2026-03-10.md")), qPrintable(m_alert));
        const QDir folder(picked + QStringLiteral("/Tamsel 2026-03-31"));
        QVERIFY(folder.exists(QStringLiteral("2026-03-09.md")));
        QVERIFY(!folder.exists(QStringLiteral("2026-03-11.md")));
        QVERIFY(m_revealed.isEmpty());
    }
};

QTEST_MAIN(ExportTest)
#include "tst_export.moc"
