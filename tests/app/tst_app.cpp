#include "../sync/SyncEngineFixture.h"
#include "AppModel.h"
#include "AppModelFixture.h"
#include "BuildConfig.h"
#include "BackupStatusText.h"
#include "CalendarView.h"
#include "DateTexts.h"
#include "FakeClock.h"
#include "KeyboardDriving.h"
#include "MonthGrid.h"
#include "Launch.h"
#include "LaunchErrorView.h"
#include "OfflineSyncEngine.h"
#include "RootView.h"
#include "ScreenReading.h"
#include "ScreenStyle.h"
#include "SingleInstance.h"
#include "SystemEvents.h"
#include "TimerDisplay.h"
#include "TamselApp.h"
#include "Updater.h"
#include "WritingEditor.h"
#include "journal/JournalStore.h"
#include "sync/SyncEngine.h"
#include "writing/WritingCoordinator.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QDialog>
#include <QToolBar>
#include <QToolButton>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTcpServer>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <SQLiteCpp/Database.h>
#include <linux/capability.h>
#include <atomic>
#include <sodium.h>
#include <thread>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ctime>
#include <unistd.h>

using ScreenReading::focusedName;
using KeyboardDriving::typeInFocus;

class TestApp : public QObject {
    Q_OBJECT

private:
    // The fake clock stands one minute before the 04:00 rollover.
    struct Fixture : AppModelFixture {
        Fixture() : AppModelFixture(Instant::fromUtc(2024, 3, 10, 3, 59, 0)) {}
    };

    static QByteArray signedFeed(const QByteArray &payload, const unsigned char *secretKey)
    {
        QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
        crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char *>(payload.constData()), payload.size(), secretKey);
        return QJsonDocument(QJsonObject{{"payload", QString::fromLatin1(payload.toBase64())},
                                         {"signature", QString::fromLatin1(signature.toBase64())}})
            .toJson();
    }

    // A model over the loopback test service with real sync passes, so that the engine
    // reaches each status the way it does in use.
    struct SyncingFixture : SyncEngineFixture {
        FakeClock clock{t0, QTimeZone::utc()};
        SystemEvents events;
        std::shared_ptr<SyncEngine> engine = [this] {
            std::shared_ptr<SyncEngine> e = makeEngine();
            e->replacePassForTesting({});
            return e;
        }();
        AppModel model{store, engine, clock.scheduler(), &events,
                       AppModel::Clocks{clock.nowFunction(), clock.timeZoneFunction(), clock.uptimeFunction()}};
    };

    // Pixels of a grabbed widget in the hue of a colour (text is smoothed, so few pixels
    // take the exact colour; grey and black ones have no hue).
    static int pixelsInHue(QWidget *widget, const QColor &colour)
    {
        const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                const int apart = std::abs(c.hsvHue() - colour.hsvHue());
                if (c.hsvSaturation() > 90 && std::min(apart, 360 - apart) <= 15)
                    ++count;
            }
        return count;
    }

    // The main window of a launched application on a journal past its first-run choice,
    // shown; none when start-up failed.
    static QMainWindow *showMainWindow(TamselApp &app)
    {
        AppModel *model = app.launch().model();
        if (!model)
            return nullptr;
        model->store().markOnboarded();
        QMainWindow *window = app.mainWindow();
        window->show();
        return QTest::qWaitForWindowExposed(window) ? window : nullptr;
    }

    // Today's editor in that window made the active one, once it has the focus; none
    // otherwise.
    static WritingEditor *typingIn(QMainWindow *window)
    {
        if (!window)
            return nullptr;
        QApplication::setActiveWindow(window);
        auto *editor = window->findChild<WritingEditor *>();
        if (!QTest::qWaitForWindowActive(window) || !editor
            || !QTest::qWaitFor([editor] { return QApplication::focusWidget() == editor; }))
            return nullptr;
        return editor;
    }

    static QByteArray fileBytes(const QString &name)
    {
        QFile file(name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Root may write any file. While it lives this thread gives up the capabilities that
    // let it, so that root is held to files' modes as any user is.
    struct HeldToModes {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct saved[2]{};
        bool dropped = false;
        HeldToModes()
        {
            if (::geteuid() != 0 || ::syscall(SYS_capget, &header, saved) != 0)
                return;
            __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
            reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            dropped = ::syscall(SYS_capset, &header, reduced) == 0;
        }
        ~HeldToModes()
        {
            if (dropped)
                ::syscall(SYS_capset, &header, saved);
        }
    };

    // A local socket that is not Tamsel's: it takes one connection, reads up to a line and
    // answers `answer` (or nothing), then closes.
    struct StrangeSocket {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::atomic<bool> connected = false;
        std::thread thread;
        bool listening = false;
        StrangeSocket(const QString &path, const QByteArray &answer)
        {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray name = QFile::encodeName(path);
            if (name.size() >= qsizetype(sizeof address.sun_path))
                return;
            std::memcpy(address.sun_path, name.constData(), name.size());
            listening = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0;
            thread = std::thread([this, answer] {
                const int peer = ::accept(fd, nullptr, nullptr);
                if (peer < 0)
                    return;
                connected = true;
                char c = 0;
                while (::read(peer, &c, 1) == 1 && c != '\n') {
                }
                if (!answer.isEmpty() && ::write(peer, answer.constData(), size_t(answer.size())) < 0) {
                    // The start sees the connection close without an answer.
                }
                ::close(peer);
            });
        }
        ~StrangeSocket()
        {
            ::shutdown(fd, SHUT_RDWR); // wakes an accept() still waiting
            if (thread.joinable())
                thread.join();
            ::close(fd);
        }
    };

    std::unique_ptr<QTemporaryDir> m_data;

private slots:
    // Each test gets an empty data folder.
    void init()
    {
        m_data = std::make_unique<QTemporaryDir>();
        QVERIFY(m_data->isValid());
        qputenv("XDG_DATA_HOME", m_data->path().toUtf8());
    }

    void launchCreatesJournalAndShowsRootView()
    {
        TamselApp app;
        QMainWindow *window = app.mainWindow();
        QVERIFY(app.launch().model());
        QVERIFY(qobject_cast<RootView *>(window->centralWidget()));
        QVERIFY(QFile::exists(m_data->filePath(QStringLiteral("Tamsel/journal.sqlite"))));
        QCOMPARE(window->size(), QSize(980, 760));
    }

    // The windows and the first-run sheet read as what they are, by their names.
    void windowsHaveNames_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("name");
        QTest::newRow("main window") << "main" << int(QAccessible::Window) << "Tamsel";
        QTest::newRow("Settings") << "settings" << int(QAccessible::Window) << "Settings";
        QTest::newRow("first-run sheet") << "first run" << int(QAccessible::Dialog) << "Welcome to Tamsel";
    }
    void windowsHaveNames()
    {
        QFETCH(QString, window);
        QFETCH(int, role);
        QFETCH(QString, name);
        TamselApp app;
        QVERIFY(app.launch().model());
        QWidget *shown = nullptr;
        if (window == "settings") {
            app.showSettings();
            shown = app.settingsWindow();
        } else {
            QMainWindow *main = app.mainWindow();
            main->show();
            QVERIFY(QTest::qWaitForWindowExposed(main));
            shown = window == "main" ? static_cast<QWidget *>(main)
                                     : main->findChild<QDialog *>(QStringLiteral("onboardingSheet"));
        }
        QVERIFY(shown && shown->isVisible());
        QAccessibleInterface *read = QAccessible::queryAccessibleInterface(shown);
        QVERIFY(read);
        QCOMPARE(int(read->role()), role);
        QCOMPARE(read->text(QAccessible::Name), name);
    }

    // Whatever the TZ variable holds, the C library keeps a local time: a name it does not
    // know, or one too short for a zone, gives UTC. A new journal opens on the page of the
    // writing day of that local time, and the page records a zone.
    void anyZoneTheSystemAcceptsOpensTheJournal_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::newRow("a two-letter name with seconds in its offset") << QByteArray("HC-3:30:01");
        QTest::newRow("a zone name the system does not know") << QByteArray("Nowhere/Land");
        QTest::newRow("seconds in its offset, and a summer time") << QByteArray("ABC-3:30:01DEF,M3.5.0,M10.5.0/3");
    }
    void anyZoneTheSystemAcceptsOpensTheJournal()
    {
        QFETCH(QByteArray, zone);
        const QByteArray saved = qgetenv("TZ");
        const bool wasSet = qEnvironmentVariableIsSet("TZ");
        const auto restore = qScopeGuard([&] {
            wasSet ? qputenv("TZ", saved) : qunsetenv("TZ");
            ::tzset();
        });
        qputenv("TZ", zone);
        ::tzset();
        // The writing day (from 04:00) of the C library's local time.
        const auto writingDay = [] {
            const time_t now = ::time(nullptr) - 4 * 3600;
            struct tm local {};
            ::localtime_r(&now, &local);
            return LocalDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
        };
        const LocalDate before = writingDay();
        TamselApp app;
        QMainWindow *window = app.mainWindow();
        QVERIFY2(app.launch().model(), qPrintable(app.launch().failure().detail));
        QVERIFY(qobject_cast<RootView *>(window->centralWidget()));
        const LocalDate day = app.launch().model()->writing().writableDate();
        QVERIFY2(day == before || day == writingDay(), qPrintable(day.description()));
        const std::optional<Entry> page = app.launch().model()->store().entry(day);
        QVERIFY(page);
        QVERIFY(!page->timezoneId.isEmpty());
    }

    // Backup turned on while the Settings window is open: the taller account layout gets
    // all the room it needs, the window follows its pane.
    void settingsWindowFollowsItsPane()
    {
        TamselApp app;
        AppModel *model = app.launch().model();
        QVERIFY(model);
        QWidget *window = app.settingsWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto *pane = window->findChild<QWidget *>(QStringLiteral("backupSettings"));
        QVERIFY(pane);
        const int before = window->height();

        model->store().writer().write([](Database &db) {
            SyncAccount account;
            account.serverUrl = QStringLiteral("https://sync.example/");
            account.userId = QStringLiteral("u1");
            account.email = QStringLiteral("a@example.org");
            account.enabledAt = Instant::fromUtc(2024, 3, 5, 9, 0);
            insertRecord(db, account);
        });
        model->sync().reloadState(false);
        QTRY_VERIFY(window->height() > before);
        QTRY_COMPARE(pane->height(), pane->sizeHint().height());
    }

    void settingsWindowClosesFromTheKeyboard_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Ctrl+W") << int(Qt::Key_W) << int(Qt::ControlModifier);
        QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier);
    }
    void settingsWindowClosesFromTheKeyboard()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        TamselApp app;
        QVERIFY(app.launch().model());
        app.showSettings();
        QWidget *window = app.settingsWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QApplication::setActiveWindow(window);
        QWidget *target = window->focusWidget() ? window->focusWidget() : window;
        QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QVERIFY(!window->isVisible());
        app.showSettings(); // and opens again
        QVERIFY(window->isVisible());
    }

    // Help: About first, with the name, version and what Tamsel is, then the update check.
    void helpMenuHasAboutThenCheckForUpdates()
    {
        TamselApp app;
        QMainWindow *window = app.mainWindow();
        QMenu *help = nullptr;
        for (QAction *action : window->menuBar()->actions()) {
            if (action->text() == QStringLiteral("&Help"))
                help = action->menu();
        }
        QVERIFY(help);
        QStringList items;
        for (QAction *action : help->actions())
            items << action->text();
        QCOMPARE(items, (QStringList{QStringLiteral("About Tamsel"), QStringLiteral("Check for Updates…")}));

        help->actions().constFirst()->trigger();
        QMessageBox *about = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
                about = box;
        }
        QVERIFY(about);
        QCOMPARE(about->windowTitle(), QStringLiteral("About Tamsel"));
        const QString text = about->text() + u'\n' + about->informativeText();
        for (const QString &part : {QStringLiteral("Tamsel"), QStringLiteral("Version ") + QString::fromUtf8(BuildConfig::version),
                                    QStringLiteral("daily writing practice")})
            QVERIFY2(text.contains(part), qPrintable(text));
        about->close();
    }

    // Something other than a journal where one belongs, or a journal Tamsel may not write
    // or cannot read: the error view says in a sentence what is wrong with which file and
    // what to do, with the system's words after it, and nothing changes its mode.
    void launchFailureShowsErrorView_data()
    {
        QTest::addColumn<QString>("blocked"); // below the data folder: the file named
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("says");
        QTest::addColumn<QString>("detail");
        const QString journal = QStringLiteral("Tamsel/journal.sqlite");
        const QString mayNotWrite = QStringLiteral("Tamsel may not write to %1 or to its folder. Check that both belong "
                                                   "to you and that you may write to them");
        const QString damaged = QStringLiteral("Your journal, %1, is damaged or is not a Tamsel journal. Restore it "
                                               "from a copy, or move it elsewhere to start a new journal.");
        QTest::newRow("a file where the journal folder belongs")
            << "Tamsel" << "file" << "A file stands where the folder %1 belongs. Move that file elsewhere"
            << "Not a directory";
        QTest::newRow("a folder where the journal belongs")
            << journal << "folder" << "%1 is a folder or a device, not a journal file. Move it elsewhere"
            << "Is a directory";
        QTest::newRow("a link where the journal belongs")
            << journal << "link" << "%1 is a symbolic link where your journal belongs" << "symbolic link";
        const QString readOnly = QStringLiteral("attempt to write a readonly database");
        QTest::newRow("a read-only journal") << journal << "read-only file" << mayNotWrite << readOnly;
        QTest::newRow("a read-only journal folder") << journal << "read-only folder" << mayNotWrite << readOnly;
        QTest::newRow("another user's journal") << journal << "another owner's file" << mayNotWrite << readOnly;
        QTest::newRow("a truncated journal") << journal << "truncated" << damaged << "database disk image is malformed";
        QTest::newRow("random bytes") << journal << "random bytes" << damaged << "file is not a database";
        QTest::newRow("another program's file")
            << journal << "another program's file"
            << "%1 is a file that another program made, not a Tamsel journal, so Tamsel left it unopened and "
               "unchanged. To begin a new journal, move it elsewhere and start Tamsel again."
            << "holds the tables notes, tags but no record of Tamsel's migrations";
        QTest::newRow("a journal from a newer Tamsel")
            << journal << "newer journal"
            << "%1 is a journal from a newer version of Tamsel, so this version left it unopened and unchanged. "
               "Use the newer Tamsel to open it."
            << "records the migration \"v99-future\", which this version of Tamsel does not know";
    }
    void launchFailureShowsErrorView()
    {
        QFETCH(QString, blocked);
        QFETCH(QString, kind);
        QFETCH(QString, says);
        QFETCH(QString, detail);
        const QString path = m_data->filePath(blocked);
        const QString folder = QFileInfo(path).absolutePath();
        const QString target = m_data->filePath(QStringLiteral("notes.txt"));
        QVERIFY(QDir().mkpath(folder));
        const auto writeFile = [](const QString &name, const QByteArray &bytes) {
            QFile file(name);
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
        };
        const auto setMode = [](const QString &name, unsigned mode) {
            return ::chmod(QFile::encodeName(name).constData(), mode) == 0;
        };
        QString examined = path;
        unsigned examinedMode = 0644;
        if (kind == QLatin1String("file")) {
            QVERIFY(writeFile(path, "someone's notes\n"));
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
            examinedMode = 0755;
        } else if (kind == QLatin1String("link")) {
            QVERIFY(writeFile(target, "someone's notes\n"));
            QVERIFY(QFile::link(target, path));
            examined = target;
        } else if (kind == QLatin1String("another program's file")) {
            SQLite::Database other(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            other.exec("CREATE TABLE notes (body TEXT); CREATE TABLE tags (name TEXT); INSERT INTO notes VALUES ('kept')");
        } else if (kind == QLatin1String("random bytes")) {
            QRandomGenerator random(27);
            QByteArray bytes(4096, Qt::Uninitialized);
            random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
            QVERIFY(writeFile(path, bytes));
        } else {
            // A journal with a page, closed.
            {
                auto store = JournalStore::open(path);
                const LocalDate day = store->rollOver(Instant::now(), QTimeZone::utc(), WritingDayPolicy::standard());
                const Entry page = store->openEntry(day, QTimeZone::utc(), Instant::now());
                store->saveText(page.id, QString(20000, u'w'), Instant::now());
            }
            QVERIFY(!QFile::exists(path + "-wal"));
            if (kind == QLatin1String("read-only file")) {
                examinedMode = 0444;
            } else if (kind == QLatin1String("read-only folder")) {
                // Already private, so only its lack of write access is new.
                examined = folder;
                examinedMode = 0500;
            } else if (kind == QLatin1String("another owner's file")) {
                if (::chown(QFile::encodeName(path).constData(), 65534, 65534) != 0)
                    QSKIP("giving the journal to another user needs root");
            } else if (kind == QLatin1String("truncated")) {
                QVERIFY(QFile::resize(path, 4096));
            } else if (kind == QLatin1String("newer journal")) {
                SQLite::Database newer(path.toStdString(), SQLite::OPEN_READWRITE);
                newer.exec("INSERT INTO vesk_migrations VALUES ('v99-future')");
            }
        }
        QVERIFY(setMode(examined, examinedMode));
        const auto mode = [&] {
            struct stat info {};
            return ::stat(QFile::encodeName(examined).constData(), &info) == 0 ? info.st_mode & 07777 : 0u;
        };
        const QByteArray before = QFileInfo(examined).isFile() ? fileBytes(examined) : QByteArray();

        TamselApp app;
        QMainWindow *window = nullptr;
        {
            HeldToModes asAUser;
            window = app.mainWindow();
        }
        QCOMPARE(mode(), examinedMode);
        if (QFileInfo(examined).isFile())
            QCOMPARE(fileBytes(examined), before);
        QCOMPARE(QFileInfo(path).isSymLink(), kind == QLatin1String("link"));
        QVERIFY(!app.launch().model());
        auto *view = qobject_cast<LaunchErrorView *>(window->centralWidget());
        QVERIFY(view);
        QCOMPARE(view->findChild<QLabel *>(QStringLiteral("launchErrorTitle"))->text(),
                 QStringLiteral("Your writing could not be opened."));
        auto *sentence = view->findChild<QLabel *>(QStringLiteral("launchErrorSentence"));
        QVERIFY2(sentence->text().startsWith(says.arg(path)), qPrintable(sentence->text()));
        auto *words = view->findChild<QLabel *>(QStringLiteral("launchErrorDetail"));
        QCOMPARE(words->text(), app.launch().failure().detail);
        QVERIFY2(words->text().contains(detail), qPrintable(words->text()));
        for (QLabel *label : {sentence, words})
            QVERIFY(label->textInteractionFlags() & Qt::TextSelectableByMouse);
        QVERIFY(setMode(folder, 0700));
    }

    // A lock that cannot be taken for any reason but another Tamsel holding it keeps the
    // journal closed: the window names what is wrong and what to do. A pipe in the lock
    // file's place is refused without waiting for a writer that never comes.
    void unusableLockKeepsTheJournalClosed_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("advice");
        // {lock} and {folder} stand for the lock file's and the journal folder's paths.
        const QString remove = QStringLiteral("Remove {lock} (Tamsel makes it anew) and start Tamsel again.");
        QTest::newRow("a link for a lock file") << "link" << remove;
        QTest::newRow("a lock file this user may not open") << "closed" << remove;
        QTest::newRow("a pipe for a lock file") << "pipe" << remove;
        QTest::newRow("a folder for a lock file") << "folder" << remove;
        QTest::newRow("a journal folder this user may not open")
            << "closed folder" << QStringLiteral("Check that the folder {folder} belongs to you and that you may open it");
    }
    void unusableLockKeepsTheJournalClosed()
    {
        QFETCH(QString, kind);
        QFETCH(QString, advice);
        const QString journal = m_data->filePath(QStringLiteral("Tamsel/journal.sqlite"));
        const QString lock = journal + QStringLiteral(".lock");
        const QString folder = QFileInfo(journal).absolutePath();
        QVERIFY(QDir().mkpath(folder));
        if (kind == u"link") {
            QVERIFY(QFile::link(m_data->filePath(QStringLiteral("elsewhere")), lock));
        } else if (kind == u"pipe") {
            QCOMPARE(::mkfifo(QFile::encodeName(lock).constData(), 0400), 0);
        } else if (kind == u"folder") {
            QVERIFY(QDir().mkpath(lock));
        } else {
            QFile file(kind == u"closed" ? lock : folder);
            if (kind == u"closed")
                QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.setPermissions({}));
        }
        SingleInstance instance;
        {
            HeldToModes asAUser;
            QCOMPARE(instance.claim(journal), SingleInstance::Outcome::refused);
        }
        QFile(folder).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        TamselApp app;
        app.refuseLaunch(instance.problem());
        QMainWindow *window = app.mainWindow();
        QVERIFY(!app.launch().model());
        auto *view = qobject_cast<LaunchErrorView *>(window->centralWidget());
        QVERIFY(view);
        const QString sentence = view->findChild<QLabel *>(QStringLiteral("launchErrorSentence"))->text();
        advice.replace(QStringLiteral("{lock}"), lock).replace(QStringLiteral("{folder}"), folder);
        QVERIFY2(sentence.contains(advice), qPrintable(sentence));
        QVERIFY(!QFile::exists(journal));
        QVERIFY(!QFile::exists(m_data->filePath(QStringLiteral("elsewhere"))));
    }

    // A journal held by a Tamsel that this start cannot reach is said to be open in another
    // window: never refused with the advice to remove a file that a process holds, never
    // said to be ended. The holder here is this process, through a lock of its own.
    void aHolderOutOfReachIsOpenElsewhere_data()
    {
        QTest::addColumn<bool>("folderHeld");
        QTest::newRow("the lock file held, and closed to this user") << false;
        QTest::newRow("the folder held, its socket recorded where none is") << true;
    }
    void aHolderOutOfReachIsOpenElsewhere()
    {
        QFETCH(bool, folderHeld);
        const QString journal = m_data->filePath(QStringLiteral("Tamsel/journal.sqlite"));
        const QString lock = journal + QStringLiteral(".lock");
        QVERIFY(QDir().mkpath(QFileInfo(journal).absolutePath()));
        SingleInstance holder;
        QFile held(lock);
        if (folderHeld) {
            QCOMPARE(holder.claim(journal), SingleInstance::Outcome::first);
            QVERIFY(held.open(QIODevice::WriteOnly | QIODevice::Truncate));
            held.write("listening " + QFile::encodeName(m_data->filePath(QStringLiteral("gone/socket"))) + '\n');
            held.flush();
        } else {
            QVERIFY(held.open(QIODevice::WriteOnly));
            QCOMPARE(::flock(held.handle(), LOCK_EX | LOCK_NB), 0);
            QVERIFY(held.setPermissions({}));
        }
        SingleInstance later;
        {
            HeldToModes asAUser;
            QCOMPARE(later.claim(journal), SingleInstance::Outcome::openElsewhere);
        }
        QVERIFY(later.problem().sentence.isEmpty());
        QVERIFY(!QFile::exists(journal));
    }

    // The kernel's lock table names a file by its file system's device, which on btrfs is
    // not the device that stat gives for a file in a subvolume. Lines of other kinds of lock,
    // and of processes waiting for one, name no holder.
    void lockHolderIsFoundByTheFileSystemsDevice_data()
    {
        QTest::addColumn<QByteArray>("locks");
        QTest::addColumn<QByteArray>("mountinfo");
        QTest::addColumn<quint64>("mountId");
        QTest::addColumn<quint64>("statDevice");
        QTest::addColumn<quint64>("inode");
        QTest::addColumn<int>("holder");
        const QByteArray btrfs = "29 1 254:1 / / rw,relatime - ext4 /dev/vda1 rw\n"
                                 "46 29 0:40 /home /home rw,relatime - btrfs /dev/loop0 rw,subvolid=256,subvol=/home\n";
        QTest::newRow("btrfs subvolume")
            << QByteArray("1: FLOCK  ADVISORY  WRITE 999 00:2a:257 0 EOF\n"
                          "2: FLOCK  ADVISORY  WRITE 10604 00:28:257 0 EOF\n")
            << btrfs << quint64(46) << quint64(makedev(0, 42)) << quint64(257) << 10604;
        QTest::newRow("device numbers past two digits")
            << QByteArray("1: FLOCK  ADVISORY  WRITE 4242 103:02:131 0 EOF\n")
            << QByteArray("30 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n") << quint64(30)
            << quint64(makedev(259, 2)) << quint64(131) << 4242;
        QTest::newRow("mount not listed: stat's device")
            << QByteArray("1: FLOCK  ADVISORY  WRITE 77 fe:01:12 0 EOF\n") << QByteArray() << quint64(0)
            << quint64(makedev(254, 1)) << quint64(12) << 77;
        QTest::newRow("a waiter and a record lock")
            << QByteArray("1: POSIX  ADVISORY  WRITE 70 00:28:257 0 EOF\n"
                          "2: -> FLOCK  ADVISORY  WRITE 71 00:28:257 0 EOF\n"
                          "3: FLOCK  ADVISORY  READ  72 00:28:257 0 EOF\n")
            << btrfs << quint64(46) << quint64(makedev(0, 42)) << quint64(257) << 72;
        QTest::newRow("only another inode locked")
            << QByteArray("1: FLOCK  ADVISORY  WRITE 80 00:28:258 0 EOF\n") << btrfs << quint64(46)
            << quint64(makedev(0, 42)) << quint64(257) << 0;
        QTest::newRow("holder out of this process's sight")
            << QByteArray("1: FLOCK  ADVISORY  WRITE 0 00:28:257 0 EOF\n") << btrfs << quint64(46)
            << quint64(makedev(0, 42)) << quint64(257) << 0;
    }
    void lockHolderIsFoundByTheFileSystemsDevice()
    {
        QFETCH(QByteArray, locks);
        QFETCH(QByteArray, mountinfo);
        QFETCH(quint64, mountId);
        QFETCH(quint64, statDevice);
        QFETCH(quint64, inode);
        QFETCH(int, holder);
        QCOMPARE(int(SingleInstance::lockHolderIn(locks, mountinfo, mountId, dev_t(statDevice), inode)), holder);
    }

    // Another program holding the journal's folder (a backup tool, a sync client, a script)
    // is named with its process: the window never sends the person to look for a Tamsel
    // window, nor advises removing anything, and the journal stays closed. A script's lock
    // outlives the flock that took it, in the shell's descriptor. A program holding the lock
    // file beside the journal, which does not answer as Tamsel does, is named the same way.
    void aProgramHoldingTheFolderIsNamed_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("lockFile"); // it holds the lock file, not the folder
        QTest::newRow("flock running a program") << "exec flock -x \"$1\" -c 'echo held; exec cat'" << "flock" << false;
        QTest::newRow("a script's descriptor, its flock ended")
            << "exec 9<\"$1\"; flock -x 9; echo held; exec cat" << "cat" << false;
        QTest::newRow("flock holding the lock file") << "exec flock -x \"$1\" -c 'echo held; exec cat'" << "flock" << true;
    }
    void aProgramHoldingTheFolderIsNamed()
    {
        QFETCH(QString, script);
        QFETCH(QString, name);
        QFETCH(bool, lockFile);
        const QString journal = m_data->filePath(QStringLiteral("Tamsel/journal.sqlite"));
        const QString folder = QFileInfo(journal).absolutePath();
        const QString held = lockFile ? journal + QStringLiteral(".lock") : folder;
        QVERIFY(QDir().mkpath(folder));
        QProcess program;
        program.start(QStringLiteral("sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), held});
        QVERIFY(program.waitForReadyRead(30000));
        QCOMPARE(program.readAll(), QByteArray("held\n"));
        SingleInstance later;
        QCOMPARE(later.claim(journal), SingleInstance::Outcome::refused);
        TamselApp app;
        app.refuseLaunch(later.problem());
        auto *view = qobject_cast<LaunchErrorView *>(app.mainWindow()->centralWidget());
        QVERIFY(view);
        const QString sentence = view->findChild<QLabel *>(QStringLiteral("launchErrorSentence"))->text();
        const QString named = QStringLiteral("%1 (process %2)").arg(name).arg(program.processId());
        const QString advice = QStringLiteral("Wait until %1 is done, or quit it").arg(name);
        QVERIFY2(sentence.contains(named) && sentence.contains(advice), qPrintable(sentence));
        QVERIFY2(sentence.contains(QDir::toNativeSeparators(held)), qPrintable(sentence));
        for (const char *misleading : {"Tamsel window", "already open", "Remove", "remove"})
            QVERIFY2(!sentence.contains(QLatin1String(misleading)), qPrintable(sentence));
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
                 lockFile ? QStringList{QFileInfo(held).fileName()} : QStringList());
        program.closeWriteChannel();
        QVERIFY(program.waitForFinished(30000));
    }

    // The socket that the lock file names is asked only when it is the holder's and
    // answers as Tamsel does; otherwise the journal is said to be open in another window.
    // The holder here is this process, its socket named anew.
    void aSocketThatIsNotTamselsIsNotTrusted_data()
    {
        QTest::addColumn<bool>("relative");
        QTest::addColumn<QByteArray>("answer");
        // Qt would look for a name without a folder in the temporary folder.
        QTest::newRow("a relative path, where something answers as Tamsel would")
            << true << QByteArray("raised\n");
        QTest::newRow("a socket that answers something else")
            << false << QByteArray("HTTP/1.0 400 Bad Request\n");
        QTest::newRow("a socket that closes without an answer")
            << false << QByteArray();
    }
    void aSocketThatIsNotTamselsIsNotTrusted()
    {
        QFETCH(bool, relative);
        QFETCH(QByteArray, answer);
        const QString journal = m_data->filePath(QStringLiteral("Tamsel/journal.sqlite"));
        QVERIFY(QDir().mkpath(QFileInfo(journal).absolutePath()));
        SingleInstance holder;
        QCOMPARE(holder.claim(journal), SingleInstance::Outcome::first);
        const QString name = QStringLiteral("tamsel-strange-") + QFileInfo(m_data->path()).fileName();
        const QString path = relative ? QDir(QDir::tempPath()).filePath(name) : m_data->filePath(name);
        StrangeSocket strange(path, answer);
        QVERIFY(strange.listening);
        QFile held(journal + QStringLiteral(".lock"));
        QVERIFY(held.open(QIODevice::WriteOnly | QIODevice::Truncate));
        held.write("listening " + QFile::encodeName(relative ? name : path) + '\n');
        held.close();
        SingleInstance later;
        QCOMPARE(later.claim(journal), SingleInstance::Outcome::openElsewhere);
        if (relative)
            QVERIFY(!strange.connected);
        QFile::remove(path);
    }

    void writableDateFollowsNewDay_data()
    {
        QTest::addColumn<QString>("event");
        QTest::newRow("tick loop") << QString();
        QTest::newRow("clock changed") << "clockChanged";
        QTest::newRow("time zone changed") << "timeZoneChanged";
        QTest::newRow("day changed") << "dayChanged";
    }

    void writableDateFollowsNewDay()
    {
        QFETCH(QString, event);
        Fixture f;
        QCOMPARE(f.model.writing().writableDate(), (LocalDate{2024, 3, 9}));
        if (event.isEmpty()) {
            f.clock.advance(59.0);
            QCOMPARE(f.model.writing().writableDate(), (LocalDate{2024, 3, 9}));
            f.clock.advance(1.0);
        } else {
            // The wall clock alone moves: only the event itself can notice at once.
            f.clock.jumpWallClock(61);
            QCOMPARE(f.model.writing().writableDate(), (LocalDate{2024, 3, 9}));
            QMetaObject::invokeMethod(&f.events, event.toLatin1().constData());
        }
        QCOMPARE(f.model.writing().writableDate(), (LocalDate{2024, 3, 10}));
    }

    // While nothing is typed the tick rests until the writing day ends; the day is worked out
    // again at once when the system reports a new time zone, and within a minute otherwise.
    void timeZoneChangeMovesTheWritingDay_data()
    {
        QTest::addColumn<bool>("reported");
        QTest::newRow("reported by the system") << true;
        QTest::newRow("not reported") << false;
    }
    void timeZoneChangeMovesTheWritingDay()
    {
        QFETCH(bool, reported);
        // 22:30 UTC on 10 March.
        AppModelFixture f(Instant::fromUtc(2024, 3, 10, 22, 30));
        f.clock.advance(30);
        QVERIFY(f.model.writing().idleSeconds());
        QCOMPARE(f.model.writing().writableDate(), (LocalDate{2024, 3, 10}));
        // At UTC+6 it is 04:30 on 11 March: the next writing day.
        f.clock.setTimeZone(QTimeZone(6 * 3600));
        if (reported)
            emit f.events.timeZoneChanged();
        else
            f.clock.advance(WritingCoordinator::zoneRereadInterval);
        QCOMPARE(f.model.writing().writableDate(), (LocalDate{2024, 3, 11}));
        QVERIFY(f.store->entry(LocalDate{2024, 3, 10})->archivedAt);
    }

    // Typing after a rest is timed and shown four times a second again; once its typing
    // window has closed and its time is written, the tick rests again.
    void typingAfterARestIsTicked()
    {
        AppModelFixture f(Instant::fromUtc(2024, 3, 10, 12, 0));
        emit f.events.becameActive();
        WritingCoordinator &page = f.model.writing();
        f.clock.advance(30);
        QVERIFY(page.idleSeconds());
        page.noteEdit();
        page.textDidChange(QStringLiteral("w"));
        QVERIFY(!page.idleSeconds());
        f.clock.advance(1.0);
        QCOMPARE(page.totalActiveSeconds(), 1.0);
        QVERIFY(page.isWritingActive());
        f.clock.advance(10);
        QVERIFY(!page.isWritingActive());
        QCOMPARE(page.totalActiveSeconds(), 4.0);
        const auto sessions = f.store->writer().read(
            [](Database &db) { return db.fetchAll<WritingSession>("SELECT * FROM writing_sessions"); });
        QCOMPARE(sessions.size(), size_t(1));
        QCOMPARE(sessions.front().activeSeconds, 4.0);
        QCOMPARE(f.store->entry(LocalDate{2024, 3, 10})->markdown, QStringLiteral("w"));
        QVERIFY(page.idleSeconds());
    }

    void settingSameCalendarValueStillTellsCoordinator()
    {
        Fixture f;
        QSignalSpy changed(&f.model, &AppModel::showingCalendarChanged);
        f.model.writing().setShowingToday(false);
        f.model.setShowingCalendar(false);
        QVERIFY(f.model.writing().showingToday());
        QCOMPARE(changed.count(), 0);
        f.model.setShowingCalendar(true);
        QVERIFY(!f.model.writing().showingToday());
        QCOMPARE(changed.count(), 1);
    }

    void ctrlKTogglesCalendar()
    {
        Fixture f;
        RootView root(f.model);
        root.show();
        QApplication::setActiveWindow(&root);
        QVERIFY(QTest::qWaitForWindowActive(&root));
        // A fresh journal asks for the first-run choice.
        QVERIFY(root.showingOnboarding());
        QVERIFY(!root.conflictsButton()->isVisible());
        // The sheet holds the window until a choice is made.
        auto *keepHere = root.findChild<QAbstractButton *>(QStringLiteral("localChoice"));
        QVERIFY(keepHere);
        QTest::mouseClick(keepHere, Qt::LeftButton);
        QVERIFY(!root.showingOnboarding());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        QTest::keyClick(&root, Qt::Key_K, Qt::ControlModifier);
        QVERIFY(f.model.showingCalendar());
        QVERIFY(qobject_cast<CalendarView *>(root.content()));
        QCOMPARE(root.calendarToggle()->toolTip(), QStringLiteral("Back to today's page"));

        QTest::keyClick(&root, Qt::Key_K, Qt::ControlModifier);
        QVERIFY(!f.model.showingCalendar());
        QVERIFY(!qobject_cast<CalendarView *>(root.content()));
        QCOMPARE(root.calendarToggle()->toolTip(), QStringLiteral("Calendar"));
    }

    // Each opening of the calendar starts as a new calendar: on the writable day's month read
    // again, with nothing selected and the focus on today.
    void calendarOpensAfresh()
    {
        Fixture f;
        f.store->markOnboarded();
        RootView root(f.model);
        root.show();
        QApplication::setActiveWindow(&root);
        QVERIFY(QTest::qWaitForWindowActive(&root));
        const LocalDate today = f.model.writing().writableDate();
        root.toggleCalendar();
        auto *calendar = qobject_cast<CalendarView *>(root.content());
        QVERIFY(calendar);
        calendar->moveMonth(-2);
        QTest::mouseClick(calendar->grid()->cells()[4], Qt::LeftButton);
        QCOMPARE(calendar->selected(), std::optional(today.firstOfMonth().addingMonths(-2).addingDays(4)));
        root.toggleCalendar();
        // Written while the calendar was closed.
        f.model.writing().textDidChange(QStringLiteral("Some words"));
        QVERIFY(f.model.writing().saveNow());

        root.toggleCalendar();
        calendar = qobject_cast<CalendarView *>(root.content());
        QVERIFY(calendar);
        QCOMPARE(calendar->month(), today.firstOfMonth());
        QVERIFY(!calendar->selected());
        auto *hint = qobject_cast<QLabel *>(calendar->detail());
        QVERIFY(hint);
        QCOMPARE(hint->text(), QStringLiteral("Choose a day to read what you wrote."));
        QCOMPARE(calendar->summaries().value(today).markdown(), QStringLiteral("Some words"));
        QCOMPARE(QApplication::focusWidget(), calendar->grid()->cell(today));
        QVERIFY(!calendar->grid()->cell(today.addingDays(-1))->isSelected());
    }

    // A calendar opened after the application's font grew has that font's sizes, as a new
    // one has.
    void calendarFollowsALargerFont()
    {
        Fixture f;
        f.store->markOnboarded();
        RootView root(f.model);
        root.show();
        root.toggleCalendar();
        root.toggleCalendar();
        const QFont before = QApplication::font();
        const auto restore = qScopeGuard([&] { QApplication::setFont(before); });
        QFont larger = before;
        larger.setPointSizeF(20);
        QApplication::setFont(larger);
        root.toggleCalendar();
        auto *calendar = qobject_cast<CalendarView *>(root.content());
        QVERIFY(calendar);
        const auto weekday = calendar->grid()->findChild<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(weekday);
        QCOMPARE(weekday->text(), calendar->grid()->headerSymbols().first());
        QCOMPARE(ScreenStyle::pixelSize(weekday->font()), ScreenStyle::scaled(ScreenStyle::captionSize));
    }

    // The calendar from the keyboard alone, in the main window: Ctrl+K gives the month the
    // focus on today, the arrows and Return open a past day, Tab reaches the toolbar's
    // toggle, whose Return goes back to the page; Escape goes back as well.
    void calendarFromTheKeyboard()
    {
        TamselApp app;
        QMainWindow *window = showMainWindow(app);
        WritingEditor *editor = typingIn(window);
        QVERIFY(editor);
        AppModel *model = app.launch().model();
        auto *root = window->findChild<RootView *>();
        QVERIFY(root);
        auto *toggle = root->toolBar()->widgetForAction(root->calendarToggle());
        const auto type = [](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            typeInFocus(key, modifiers);
        };
        const LocalDate today = model->writing().writableDate();
        const LocalDate yesterday = today.addingDays(-1);

        type(Qt::Key_K, Qt::ControlModifier);
        auto *calendar = qobject_cast<CalendarView *>(root->content());
        QVERIFY(calendar);
        QCOMPARE(QApplication::focusWidget(), calendar->grid()->cell(today));
        QVERIFY(ScreenReading::focusedName().startsWith(DateTexts::weekdayMonthDay(today)));

        type(Qt::Key_Left);
        QVERIFY(calendar->grid()->cell(yesterday));
        QCOMPARE(QApplication::focusWidget(), calendar->grid()->cell(yesterday));
        QVERIFY(ScreenReading::focusedName().startsWith(DateTexts::weekdayMonthDay(yesterday)));
        type(Qt::Key_Return);
        QCOMPARE(calendar->selected(), std::optional(yesterday));
        auto *quip = qobject_cast<QLabel *>(calendar->detail());
        QVERIFY(quip);
        QCOMPARE(quip->text(), CalendarView::quip(yesterday));

        for (int i = 0; i < 10 && QApplication::focusWidget() != toggle; ++i)
            type(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), toggle);
        QCOMPARE(ScreenReading::focusedName(), QStringLiteral("Back to today's page"));
        // Tab goes on into the calendar: the toggle is not a dead end.
        type(Qt::Key_Tab);
        QVERIFY(calendar->isAncestorOf(QApplication::focusWidget()));
        type(Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), toggle);
        type(Qt::Key_Return);
        QVERIFY(!model->showingCalendar());
        QCOMPARE(QApplication::focusWidget(), editor);

        type(Qt::Key_K, Qt::ControlModifier);
        QVERIFY(model->showingCalendar());
        type(Qt::Key_Escape);
        QVERIFY(!model->showingCalendar());
        QCOMPARE(QApplication::focusWidget(), editor);
    }

    // Today's page opened again after a restart, short or long: the caret waits at its end,
    // in view, and the next letter goes there.
    void todaysPageReopensAtItsEnd_data()
    {
        QTest::addColumn<QString>("page");
        QTest::newRow("short page") << QStringLiteral("First line of the day\n\nand a second paragraph after it.");
        QString longPage;
        for (int i = 1; longPage.size() < 7100; ++i)
            longPage += QStringLiteral("Paragraph %1 goes on about the day, the weather and the plans.\n\n").arg(i);
        QTest::newRow("over 7,000 characters") << longPage + QStringLiteral("The last line.");
    }
    void todaysPageReopensAtItsEnd()
    {
        QFETCH(QString, page);
        {
            TamselApp first;
            AppModel *model = first.launch().model();
            QVERIFY(model);
            model->writing().textDidChange(page);
            QVERIFY(model->writing().saveNow());
        }
        TamselApp app;
        QMainWindow *window = showMainWindow(app);
        WritingEditor *editor = typingIn(window);
        QVERIFY(editor);
        QCOMPARE(editor->text(), page);
        QCOMPARE(editor->textCursor().position(), page.size());
        QVERIFY(editor->viewport()->rect().contains(editor->cursorRect()));
        QTest::keyClick(editor, Qt::Key_Z);
        QCOMPARE(app.launch().model()->writing().text(), page + u'z');
    }

    // Tab is writing; Ctrl+Tab and Ctrl+Shift+Tab lead out of the editor along the window's
    // focus chain (X sends the latter as Backtab), to a control a screen reader names.
    void keysLeadOutOfTheEditor_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("reached");
        const int ctrl = Qt::ControlModifier;
        const int ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
        QTest::newRow("Ctrl+Tab") << int(Qt::Key_Tab) << ctrl << "Calendar";
        QTest::newRow("Ctrl+Shift+Tab") << int(Qt::Key_Tab) << ctrlShift << "60 min";
        QTest::newRow("Ctrl+Shift+Tab as Backtab") << int(Qt::Key_Backtab) << ctrlShift << "60 min";
    }
    void keysLeadOutOfTheEditor()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, reached);
        TamselApp app;
        WritingEditor *editor = typingIn(showMainWindow(app));
        QVERIFY(editor);
        WritingCoordinator &page = app.launch().model()->writing();
        typeInFocus(Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(focusedName(), reached);
        QVERIFY(page.text().isEmpty());

        editor->setFocus(Qt::MouseFocusReason);
        typeInFocus(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), editor);
        QCOMPARE(page.text(), QStringLiteral("\t"));
    }

    // F10 opens the menu bar's first menu, as on GNOME and KDE; Escape leaves it.
    void f10OpensTheMenuBar()
    {
        TamselApp app;
        QMainWindow *window = showMainWindow(app);
        WritingEditor *editor = typingIn(window);
        QVERIFY(editor);
        QMenu *file = window->menuBar()->actions().value(0)->menu();
        QVERIFY(file);
        typeInFocus(Qt::Key_F10);
        QVERIFY(QTest::qWaitFor([file] { return QApplication::activePopupWidget() == file; }));
        QCOMPARE(window->menuBar()->activeAction(), file->menuAction());
        QAccessibleInterface *menu = QAccessible::queryAccessibleInterface(file);
        QCOMPARE(menu->role(), QAccessible::PopupMenu);
        QVERIFY(!menu->state().invisible);
        // The first Escape closes the menu and leaves its title in the bar, the second the bar.
        QTest::keyClick(file, Qt::Key_Escape);
        QVERIFY(!QApplication::activePopupWidget());
        QCOMPARE(QApplication::focusWidget(), window->menuBar());
        QCOMPARE(window->menuBar()->activeAction(), file->menuAction());
        typeInFocus(Qt::Key_Escape);
        QCOMPARE(QApplication::focusWidget(), editor);
    }

    // A goal chosen from the keyboard, reached with Shift+Tab from the editor: Return, keypad
    // Enter and Space choose it, and a screen reader reads it as checked, the others not.
    void goalsFromTheKeyboard_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("minutes");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << 30;
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 45;
        QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier) << 5;
    }
    void goalsFromTheKeyboard()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, minutes);
        TamselApp app;
        QMainWindow *window = showMainWindow(app);
        QVERIFY(typingIn(window));
        WritingCoordinator &page = app.launch().model()->writing();
        auto *picker = window->findChild<GoalPicker *>();
        QVERIFY(picker);
        const auto state = [picker](int m) { return QAccessible::queryAccessibleInterface(picker->button(m))->state(); };
        QCOMPARE(page.goalSeconds(), 15 * 60);
        QVERIFY(state(15).checkable && state(15).checked);
        for (int i = 0; i < 10 && QApplication::focusWidget() != picker->button(minutes); ++i)
            typeInFocus(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(focusedName(), QStringLiteral("%1 min").arg(minutes));

        for (int again = 0; again < 2; ++again) {
            typeInFocus(Qt::Key(key), Qt::KeyboardModifiers(modifiers));
            QCOMPARE(page.goalSeconds(), minutes * 60);
            for (const int m : Goal::minuteChoices)
                QCOMPARE(state(m).checked, m == minutes);
        }
    }

    // The focused goal is marked as a focused day of the calendar is: a solid ring in the
    // accent colour, here around the option and clear of its text.
    void theGoalsFocusMarkKeepsClearOfTheText()
    {
        TamselApp app;
        QMainWindow *window = showMainWindow(app);
        QVERIFY(typingIn(window));
        QPushButton *option = window->findChild<GoalPicker *>()->button(5);
        // As it shows in the window, on the page's background.
        const auto shown = [window, option] {
            return window->grab(QRect(option->mapTo(window, QPoint()), option->size()))
                .toImage()
                .convertToFormat(QImage::Format_RGB32);
        };
        const QImage plain = shown();
        option->setFocus(Qt::BacktabFocusReason);
        QCOMPARE(focusedName(), QStringLiteral("5 min"));
        const QImage marked = shown();
        QCOMPARE(marked.size(), plain.size());
        const QRgb background = plain.pixel(0, 0);
        const QRgb accent = option->palette().color(QPalette::Highlight).rgb();
        QRect text;
        QList<QPoint> ring;
        int accentPixels = 0;
        for (int y = 0; y < plain.height(); ++y)
            for (int x = 0; x < plain.width(); ++x) {
                if (plain.pixel(x, y) != background)
                    text |= QRect(x, y, 1, 1);
                if (marked.pixel(x, y) != plain.pixel(x, y)) {
                    ring.append({x, y});
                    accentPixels += marked.pixel(x, y) == accent;
                }
            }
        QVERIFY(!text.isEmpty());
        // Around the whole option, at least a pixel wide, mostly in the accent colour itself.
        QVERIFY2(ring.size() >= 2 * (plain.width() + plain.height()), qPrintable(QString::number(ring.size())));
        QVERIFY2(accentPixels * 2 > ring.size(), qPrintable(QStringLiteral("%1 of %2").arg(accentPixels).arg(ring.size())));
        const QRect clearance = text.adjusted(-2, -2, 2, 2);
        for (const QPoint &p : ring)
            QVERIFY2(!clearance.contains(p), qPrintable(QStringLiteral("mark at %1,%2, text in %3,%4 %5x%6")
                                                            .arg(p.x()).arg(p.y()).arg(text.x()).arg(text.y())
                                                            .arg(text.width()).arg(text.height())));
    }

    // The wall clock set back while writing in the window, then the session ended with
    // Ctrl+K or by quitting: it is stored ending no earlier than it started, and the day
    // goes up with the next pass; the status line says so.
    void clockSetBackWhileWritingStillBacksUp_data()
    {
        QTest::addColumn<bool>("quit");
        QTest::newRow("Ctrl+K") << false;
        QTest::newRow("quit") << true;
    }
    void clockSetBackWhileWritingStillBacksUp()
    {
        QFETCH(bool, quit);
        SyncingFixture f;
        f.store->markOnboarded();
        const QString email = QStringLiteral("writer@example.org");
        const SyncAccount account = f.storeAccount(email, SyncEngine::serverURLText(f.serviceURL()));
        f.secrets->write(f.service.createSession(email).toUtf8(), SyncEngine::sessionTokenName(account.userId));
        f.secrets->write(SyncCrypto::generateAccountKey().bytes(), SyncEngine::accountKeyName(account.userId));
        f.engine->reloadState(false);
        RootView root(f.model);
        root.show();
        QApplication::setActiveWindow(&root);
        QVERIFY(QTest::qWaitForWindowActive(&root));
        auto *editor = root.findChild<WritingEditor *>();
        QVERIFY(editor);
        QTRY_COMPARE(QApplication::focusWidget(), editor);
        // The model may have been made before the application was active; the events
        // object of the fixture is not started, so it says so itself.
        emit f.events.becameActive();

        QTest::keyClicks(editor, QStringLiteral("Before "));
        f.clock.advance(3);
        f.clock.jumpWallClock(-600);
        QTest::keyClicks(editor, QStringLiteral("after"));
        f.clock.advance(3);
        if (quit)
            emit f.events.willTerminate();
        else
            QTest::keyClick(&root, Qt::Key_K, Qt::ControlModifier);

        const auto sessions = f.store->writer().read(
            [](Database &db) { return db.fetchAll<WritingSession>("SELECT * FROM writing_sessions"); });
        QCOMPARE(sessions.size(), size_t(1));
        QVERIFY(sessions.front().endedAt);
        QCOMPARE(*sessions.front().endedAt, sessions.front().startedAt);

        awaitTask(f.engine->syncNow());
        QVERIFY(f.engine->blockedDays().empty());
        QCOMPARE(f.service.entries(email).size(), size_t(1));
        auto *line = root.findChild<BackupStatusText *>();
        QVERIFY(line);
        // The line's own clock is the real one; the engine's stands in 2025.
        QVERIFY2(line->text().startsWith(QStringLiteral("Backed up ")), qPrintable(line->text()));
        QVERIFY(line->toolTip().isEmpty());
    }

    // Coloured texts of today's page are drawn in their colour inside the window.
    void colouredTextsShowInTheWindow_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("widget");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("goal reached") << "goal reached" << "timer" << ScreenStyle::reachedColor();
        QTest::newRow("not saved") << "not saved" << "saveState" << BackupStatusText::failureColor();
        const QString status = QStringLiteral("backupStatusText");
        QTest::newRow("signed out") << "signed out" << status << BackupStatusText::warningColor();
        QTest::newRow("locked") << "locked" << status << BackupStatusText::warningColor();
        QTest::newRow("offline") << "offline" << status << BackupStatusText::warningColor();
        QTest::newRow("problem") << "problem" << status << BackupStatusText::failureColor();
    }
    void colouredTextsShowInTheWindow()
    {
        QFETCH(QString, state);
        QFETCH(QString, widget);
        QFETCH(QColor, colour);
        SyncingFixture f;
        f.store->markOnboarded();
        RootView root(f.model);
        root.resize(TamselApp::defaultWidth, TamselApp::defaultHeight);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));

        if (state == "goal reached") {
            root.findChild<TimerDisplay *>()->setActiveSeconds(f.model.writing().goalSeconds());
        } else if (state == "not saved") {
            f.model.writing().textDidChange(QStringLiteral("Hello"));
            f.clock.advance(WritingCoordinator::saveDelay);
            f.store->writer().write([](Database &db) {
                db.executeScript("CREATE TRIGGER test_full BEFORE UPDATE OF markdown ON entries "
                                 "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
            });
            f.model.writing().textDidChange(QStringLiteral("Hello again"));
            f.clock.advance(WritingCoordinator::saveDelay);
        } else {
            const QString email = QStringLiteral("writer@example.org");
            const SyncAccount account = f.storeAccount(email, SyncEngine::serverURLText(f.serviceURL()));
            f.engine->reloadState(false);
            if (state != "signed out")
                f.secrets->write(f.service.createSession(email).toUtf8(), SyncEngine::sessionTokenName(account.userId));
            if (state == "offline" || state == "problem")
                f.secrets->write(SyncCrypto::generateAccountKey().bytes(), SyncEngine::accountKeyName(account.userId));
            if (state == "offline")
                f.service.answerNext(429);
            if (state == "problem")
                f.service.answerNext(500, QByteArrayLiteral("overloaded"));
            awaitTask(f.engine->syncNow());
        }
        auto *shown = root.findChild<QWidget *>(widget);
        QVERIFY(shown && shown->isVisible());
        for (int pass = 0; pass < 3; ++pass) // each nested layout takes the new texts
            QCoreApplication::sendPostedEvents();
        QVERIFY(shown->width() >= shown->sizeHint().width());
        QVERIFY2(pixelsInHue(shown, colour) > 10, qPrintable(state));
    }

    // Without an icon theme the toolbar still shows icons, the application's own: the
    // calendar or the pencil on a square for the toggle, the warning triangle for conflicts.
    void toolbarShowsIconsWithoutATheme()
    {
        const QString theme = QIcon::themeName();
        QIcon::setThemeName(QStringLiteral("no-such-theme"));
        auto restore = qScopeGuard([&] { QIcon::setThemeName(theme); });
        Fixture f;
        f.store->markOnboarded();
        RootView root(f.model);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        auto *toggle = qobject_cast<QToolButton *>(root.findChild<QToolBar *>()->widgetForAction(root.calendarToggle()));
        QVERIFY(toggle);
        const auto drawn = [](const QIcon &icon) { return !icon.pixmap(QSize(16, 16)).isNull(); };
        for (int shown = 0; shown < 2; ++shown) {
            QVERIFY(drawn(root.calendarToggle()->icon()));
            QCOMPARE(toggle->toolButtonStyle(), Qt::ToolButtonIconOnly);
            root.toggleCalendar();
        }
        QVERIFY(drawn(root.conflictsButton()->icon()));
    }

    void updateConfiguration_data()
    {
        QTest::addColumn<QString>("feed");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("usable");
        const QString key = QString(64, QLatin1Char('a'));
        QTest::newRow("https, trimmed") << " \thttps://example.org/feed.json \t" << key << true;
        QTest::newRow("http") << "http://example.org/feed.json" << key << false;
        QTest::newRow("HTTPS in capitals") << "HTTPS://example.org/feed.json" << key << false;
        QTest::newRow("no scheme") << "example.org/feed.json" << key << false;
        QTest::newRow("empty feed") << "" << key << false;
        QTest::newRow("key of spaces") << "https://example.org/feed.json" << "   " << false;
        QTest::newRow("short key") << "https://example.org/feed.json" << "abcd" << false;
    }

    void updateConfiguration()
    {
        QFETCH(QString, feed);
        QFETCH(QString, key);
        QFETCH(bool, usable);
        QCOMPARE(Updater::hasUpdateConfiguration(feed, key), usable);
        Updater updater(feed, key);
        QCOMPARE(updater.canCheckForUpdates(), usable);
        if (!usable) {
            updater.setAutomaticallyChecksForUpdates(true);
            QVERIFY(!updater.automaticallyChecksForUpdates());
        }
    }

    void editMenuUndoReachesTheFocusedEditor()
    {
        TamselApp app;
        QMainWindow *window = showMainWindow(app);
        WritingEditor *editor = typingIn(window);
        QVERIFY(editor);
        AppModel *model = app.launch().model();
        WritingCoordinator &page = model->writing();
        auto *undo = window->findChild<QAction *>(QStringLiteral("undo"));
        auto *redo = window->findChild<QAction *>(QStringLiteral("redo"));
        QVERIFY(undo && redo);
        QSignalSpy undoChosen(undo, &QAction::triggered);

        // Chosen from the menu: the edit goes back and nothing counts as typing.
        editor->textCursor().insertText(QStringLiteral("é"));
        QCOMPARE(page.text(), QStringLiteral("é"));
        undo->trigger();
        QCOMPARE(editor->text(), QString());
        QCOMPARE(page.text(), QString());
        redo->trigger();
        QCOMPARE(page.text(), QStringLiteral("é"));
        QVERIFY(!page.isWritingActive());
        QVERIFY(!page.notice());

        // Ctrl+Z on the keyboard reaches the editor once, not the menu as well.
        QTest::keyClicks(editor, QStringLiteral("ab"));
        QTest::keyClick(editor, Qt::Key_Return);
        QTest::keyClicks(editor, QStringLiteral("cd"));
        const int steps = editor->document()->availableUndoSteps();
        QVERIFY(steps >= 2);
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(editor->document()->availableUndoSteps(), steps - 1);
        QCOMPARE(undoChosen.count(), 1);
    }

    // The window's commands win over the editor's own key bindings, whether or not the
    // window is the active one (without a window manager it never is); Ctrl+K never
    // deletes text. The X11 key bindings (Ctrl+K deletes to the end of the line) apply
    // when this runs on an X server.
    void windowShortcutsWinOverTheEditor_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("active");
        for (const bool active : {true, false}) {
            const char *state = active ? "active" : "inactive";
            QTest::addRow("Ctrl+K, %s", state) << int(Qt::Key_K) << active;
            QTest::addRow("Ctrl+Q, %s", state) << int(Qt::Key_Q) << active;
            QTest::addRow("Ctrl+comma, %s", state) << int(Qt::Key_Comma) << active;
        }
    }
    void windowShortcutsWinOverTheEditor()
    {
        QFETCH(int, key);
        QFETCH(bool, active);
        TamselApp app;
        QMainWindow *window = showMainWindow(app);
        QVERIFY(window);
        AppModel *model = app.launch().model();
        auto *editor = window->findChild<WritingEditor *>();
        editor->setFocus();
        QTest::keyClicks(editor, QStringLiteral("first"));
        QTest::keyClick(editor, Qt::Key_Return);
        QTest::keyClicks(editor, QStringLiteral("second"));
        QTest::keyClick(editor, Qt::Key_Home);
        QApplication::setActiveWindow(active ? window : nullptr);
        QCOMPARE(window->isActiveWindow(), active);

        if (key == Qt::Key_Q) {
            // Quitting leaves the running event loop with status 0; a guard ends it with 1
            // should the key not quit.
            QTimer guard;
            guard.setSingleShot(true);
            connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
            guard.start(10000);
            QTimer::singleShot(0, editor, [editor] { QTest::keyClick(editor, Qt::Key_Q, Qt::ControlModifier); });
            QCOMPARE(QCoreApplication::exec(), 0);
        } else {
            QTest::keyClick(editor, Qt::Key(key), Qt::ControlModifier);
        }
        QCOMPARE(model->writing().text(), QStringLiteral("first\nsecond"));
        QCOMPARE(editor->text(), QStringLiteral("first\nsecond"));
        switch (key) {
        case Qt::Key_K:
            QVERIFY(model->showingCalendar());
            break;
        case Qt::Key_Q:
            QCOMPARE(model->writing().saveState(), WritingCoordinator::SaveState::saved());
            break;
        case Qt::Key_Comma:
            QVERIFY(app.settingsWindow()->isVisible());
            break;
        }
    }

    void quittingDuringACheckShowsNoResult()
    {
        // A peer that takes the connection and never answers keeps the check open.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QSignalSpy connected(&server, &QTcpServer::newConnection);
        auto updater = std::make_unique<Updater>(
            QStringLiteral("https://127.0.0.1:%1/feed.json").arg(server.serverPort()), QString(64, QLatin1Char('a')));
        updater->checkForUpdates();
        QVERIFY(!updater->canCheckForUpdates());
        QVERIFY(connected.wait());

        // A result box would run its own loop; note it and close it so the test cannot hang.
        bool boxShown = false;
        QTimer closer;
        connect(&closer, &QTimer::timeout, [&] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                boxShown = true;
                box->reject();
            }
        });
        closer.start(0);
        updater.reset();
        closer.stop();
        QVERIFY(!boxShown);
    }

    void updateFeedNeedsValidSignature_data()
    {
        QTest::addColumn<QString>("tampering");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("signed") << "" << true;
        QTest::newRow("unsigned") << "unsigned" << false;
        QTest::newRow("other key") << "other key" << false;
        QTest::newRow("changed payload") << "changed payload" << false;
        QTest::newRow("not json") << "not json" << false;
    }

    void updateFeedNeedsValidSignature()
    {
        QFETCH(QString, tampering);
        QFETCH(bool, trusted);
        QVERIFY(sodium_init() >= 0);
        unsigned char publicKey[crypto_sign_PUBLICKEYBYTES], secretKey[crypto_sign_SECRETKEYBYTES];
        unsigned char otherPublic[crypto_sign_PUBLICKEYBYTES], otherSecret[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(publicKey, secretKey);
        crypto_sign_keypair(otherPublic, otherSecret);
        const QByteArray payload = R"({"version":"9.0.0","url":"https://example.org/get","notes":"New"})";

        QByteArray body = signedFeed(payload, tampering == "other key" ? otherSecret : secretKey);
        if (tampering == "unsigned")
            body = QJsonDocument(QJsonObject{{"payload", QString::fromLatin1(payload.toBase64())}}).toJson();
        if (tampering == "changed payload")
            body.replace(payload.toBase64(), QByteArray(payload).replace("9.0.0", "9.0.1").toBase64());
        if (tampering == "not json")
            body = "<html></html>";

        const QByteArray key(reinterpret_cast<const char *>(publicKey), sizeof publicKey);
        if (trusted) {
            QCOMPARE(Updater::readFeed(body, key),
                     (Updater::Release{"9.0.0", QUrl("https://example.org/get"), "New"}));
        } else {
            QVERIFY_THROWS_EXCEPTION(UpdateFeedError, Updater::readFeed(body, key));
        }
    }

    // What the feed or the network layer says is shown as written: no image is loaded
    // and no link can be followed from the box.
    void updateResultsArePlainText_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("said");
        const QString markup = QStringLiteral("<img src=\"http://example.org/x.png\"><a href=\"http://example.org/\">Get it</a>");
        QTest::newRow("release notes") << int(Updater::Outcome::updateAvailable) << markup;
        QTest::newRow("failure") << int(Updater::Outcome::failed) << markup;
    }

    void updateResultsArePlainText()
    {
        QFETCH(int, outcome);
        QFETCH(QString, said);
        const Updater::Release release{"9.0.0", QUrl("https://example.org/get"), said};
        const auto box = Updater::resultBox(Updater::Outcome(outcome), release, said, nullptr);
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QVERIFY2(box->text().contains(said), qPrintable(box->text()));
        QVERIFY(box->informativeText().isEmpty());
    }

    void stalledFeedReportsATimeOut()
    {
        QTcpServer server; // takes the connection and never answers
        QVERIFY(server.listen(QHostAddress::LocalHost));
        Updater updater(QStringLiteral("https://127.0.0.1:%1/feed.json").arg(server.serverPort()),
                        QString(64, QLatin1Char('a')));
        updater.setTimeoutForTesting(std::chrono::milliseconds(50));
        std::optional<QString> failure;
        updater.fetch([&](Updater::Outcome outcome, std::optional<Updater::Release>, QString error) {
            QCOMPARE(outcome, Updater::Outcome::failed);
            failure = error;
        });
        QTRY_VERIFY(failure);
        QCOMPARE(*failure, QStringLiteral("The update check timed out."));
    }
};

QTEST_MAIN(TestApp)
#include "tst_app.moc"
