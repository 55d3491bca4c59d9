#include "AppModelFixture.h"
#include "WritingEditor.h"
#include "writing/WritingCoordinator.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QMutex>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {
const QString login1 = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString sessionPrefix = QStringLiteral("/org/freedesktop/login1/session/");

// Whether someone still holds the write end of this pipe.
bool writerOpen(int readEnd)
{
    pollfd p{readEnd, POLLIN, 0};
    ::poll(&p, 1, 0);
    return !(p.revents & POLLHUP);
}
// Eats the events an object posts to itself, the quit's marker among them.
class PostedEventEater : public QObject {
public:
    explicit PostedEventEater(std::function<void()> ate) : m_ate(std::move(ate)) {}

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() < QEvent::User)
            return false;
        m_ate();
        return true;
    }

private:
    std::function<void()> m_ate;
};
} // namespace

// logind as far as the application uses it. It answers from its own thread, since the
// application's calls block until the answer comes.
class FakeLogind : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    FakeLogind(bool knowsProcess, bool knowsAuto, QString named)
        : m_knowsProcess(knowsProcess), m_knowsAuto(knowsAuto), m_named(std::move(named))
    {
    }
    ~FakeLogind() override
    {
        for (int fd : std::as_const(m_lockReaders))
            ::close(fd);
    }

    // The read ends of the locks handed out, in order.
    QList<int> lockReaders() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lockReaders;
    }
    QStringList inhibitCalls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_inhibitCalls;
    }

public slots:
    QDBusObjectPath GetSessionByPID(uint)
    {
        if (m_knowsProcess)
            return QDBusObjectPath(sessionPrefix + QStringLiteral("pid"));
        sendErrorReply(QStringLiteral("org.freedesktop.login1.NoSessionForPID"), QStringLiteral("no session"));
        return {};
    }

    QDBusObjectPath GetSession(const QString &id)
    {
        if ((id == QLatin1String("auto") && m_knowsAuto) || (id != QLatin1String("auto") && id == m_named))
            return QDBusObjectPath(sessionPrefix + id);
        sendErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchSession"), QStringLiteral("no such session"));
        return {};
    }

    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &, const QString &, const QString &mode)
    {
        int fds[2];
        if (::pipe(fds) != 0) {
            sendErrorReply(QDBusError::Failed, QStringLiteral("no pipe"));
            return {};
        }
        QDBusUnixFileDescriptor lock(fds[1]);
        ::close(fds[1]);
        QMutexLocker locker(&m_mutex);
        m_inhibitCalls.append(what + QLatin1Char(' ') + mode);
        m_lockReaders.append(fds[0]);
        return lock;
    }

private:
    const bool m_knowsProcess;
    const bool m_knowsAuto;
    const QString m_named;
    mutable QMutex m_mutex;
    QStringList m_inhibitCalls;
    QList<int> m_lockReaders;
};

class TestSystemEvents : public QObject {
    Q_OBJECT

private:
    // The fake on the private bus, served from its own thread.
    struct Logind {
        QThread thread;
        FakeLogind *fake;
        QDBusConnection bus;

        Logind(const QString &address, bool knowsProcess = true, bool knowsAuto = true, const QString &named = {})
            : fake(new FakeLogind(knowsProcess, knowsAuto, named)),
              bus(QDBusConnection::connectToBus(address, QStringLiteral("fake-logind")))
        {
            fake->moveToThread(&thread);
            thread.start();
            bus.registerObject(managerPath, fake, QDBusConnection::ExportAllSlots);
            bus.registerService(login1);
        }
        ~Logind()
        {
            bus.unregisterService(login1);
            bus.unregisterObject(managerPath);
            QDBusConnection::disconnectFromBus(bus.name());
            thread.quit();
            thread.wait();
            delete fake;
        }
        void emitSignal(const QString &path, const QString &interface, const QString &name, const QVariantList &args = {})
        {
            QDBusMessage message = QDBusMessage::createSignal(path, interface, name);
            message.setArguments(args);
            bus.send(message);
        }
    };

    // Today's page, its coordinator listening to the events.
    struct Page : AppModelFixture {
        Page() : AppModelFixture(Instant::fromUtc(2024, 3, 10, 12, 0, 0)) {}

        void type(const QString &text)
        {
            model.writing().noteEdit();
            model.writing().textDidChange(text);
        }
        QString stored() const
        {
            return store->openEntry(model.writing().writableDate(), QTimeZone::utc(), clock.now()).markdown;
        }
    };

    QProcess m_bus;
    QString m_address;

    // The application's own loop, as in the real program; 1 when it runs past 10 s.
    static int runLoop()
    {
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
        bound.start(10000);
        return QCoreApplication::exec();
    }

private slots:
    // One private bus stands in for the system bus for the whole run.
    void initTestCase()
    {
        // The bus goes with this process, however it ends.
        m_bus.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                     QStringLiteral("--print-address=1")});
        QVERIFY(m_bus.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(m_bus.canReadLine(), 10000);
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        QVERIFY(!m_address.isEmpty());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toUtf8());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("XDG_SESSION_ID");
    }

    void cleanupTestCase()
    {
        m_bus.kill();
        m_bus.waitForFinished();
    }

    void quitRequestSavesAndEndsTheLoop_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGHUP") << SIGHUP;
        QTest::newRow("SIGINT") << SIGINT;
    }

    // Typed text not yet saved is in the journal once the loop has ended.
    void quitRequestSavesAndEndsTheLoop()
    {
        QFETCH(int, signal);
        for (int s : {SIGTERM, SIGHUP, SIGINT})
            std::signal(s, SIG_DFL);
        Page page;
        page.events.start();
        page.type(QStringLiteral("typed just before the end"));
        QCOMPARE(page.stored(), QString());

        QTimer::singleShot(0, qApp, [signal] { std::raise(signal); });
        QCOMPARE(runLoop(), 0);
        QCOMPARE(page.stored(), QStringLiteral("typed just before the end"));
    }

    void keysQueuedBeforeATerminationAreKept_data()
    {
        QTest::addColumn<int>("queued");
        QTest::addColumn<double>("secondsPerKey");
        QTest::addColumn<int>("kept");
        QTest::addColumn<bool>("sessionEnd");
        QTest::newRow("all of them") << 200 << 0.0 << 200 << false;
        // The quit begins at the first key's release; the fifth key comes at the bound.
        QTest::newRow("a flood past the bound") << 3000 << 0.25 << 4 << false;
        // The session manager's Die reaches the application as a Quit event sent to it.
        QTest::newRow("all of them, at the session's end") << 200 << 0.0 << 200 << true;
    }

    // Keys queued before a termination signal or the session's end reach the page and the
    // journal before the end, for as long as the bound allows; keys queued after the quit
    // began are dropped.
    void keysQueuedBeforeATerminationAreKept()
    {
        QFETCH(int, queued);
        QFETCH(double, secondsPerKey);
        QFETCH(int, kept);
        QFETCH(bool, sessionEnd);
        for (int s : {SIGTERM, SIGHUP, SIGINT})
            std::signal(s, SIG_DFL);
        Page page;
        page.events.start();
        page.type(QStringLiteral("typed before"));
        WritingEditor editor(page.model.writing());
        editor.show();
        editor.activateWindow();
        editor.setFocus();
        editor.moveCursor(QTextCursor::End);
        QCOMPARE(editor.text(), QStringLiteral("typed before"));

        // Each key pair is followed in the queue by the time it takes.
        auto post = [&](int count, const QString &key) {
            for (int i = 0; i < count; ++i) {
                QCoreApplication::postEvent(&editor, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, key));
                QCoreApplication::postEvent(&editor, new QKeyEvent(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, key));
                QMetaObject::invokeMethod(qApp, [&] { page.clock.advance(secondsPerKey); }, Qt::QueuedConnection);
            }
        };
        // The first key raises the signal while the others wait in the queue; the second,
        // with the quit begun, queues more that came too late.
        int changes = 0;
        connect(editor.document(), &QTextDocument::contentsChanged, this, [&] {
            if (++changes == 1 && sessionEnd) {
                QEvent quit(QEvent::Quit);
                QCoreApplication::sendEvent(qApp, &quit);
            } else if (changes == 1) {
                std::raise(SIGTERM);
            } else if (changes == 2)
                post(5, QStringLiteral("b"));
        });
        post(queued, QStringLiteral("a"));
        QCOMPARE(runLoop(), 0);
        const QString expected = QStringLiteral("typed before") + QString(kept, QLatin1Char('a'));
        QCOMPARE(editor.text(), expected);
        QCOMPARE(page.stored(), expected);
        // Nothing still queued reaches the page.
        QCoreApplication::processEvents();
        QCOMPARE(editor.text(), expected);
    }

    // A quit whose marker of the queued input never comes back still saves and ends, at
    // the bound.
    void aLostMarkerEndsTheQuitAtTheBound()
    {
        for (int s : {SIGTERM, SIGHUP, SIGINT})
            std::signal(s, SIG_DFL);
        Page page;
        page.events.start();
        page.type(QStringLiteral("typed before"));
        QSignalSpy ended(&page.events, &SystemEvents::willTerminate);
        int endedBeforeTheBound = -1;
        PostedEventEater eater([&] {
            QMetaObject::invokeMethod(
                qApp,
                [&] {
                    page.clock.advance(SystemEvents::quitInputBound * 0.75);
                    endedBeforeTheBound = static_cast<int>(ended.count());
                    page.clock.advance(SystemEvents::quitInputBound * 0.25);
                },
                Qt::QueuedConnection);
        });
        page.events.installEventFilter(&eater);
        QTimer::singleShot(0, qApp, [] { std::raise(SIGTERM); });
        QCOMPARE(runLoop(), 0);
        QCOMPARE(endedBeforeTheBound, 0);
        QCOMPARE(page.stored(), QStringLiteral("typed before"));
    }

    // The session manager asks for the data at every checkpoint, not only at logout: the
    // request saves and the application goes on; only the session's end quits it, and
    // that saves again.
    void requestSavesAndOnlyAQuitEndsTheLoop()
    {
        Page page;
        page.events.start();
        page.type(QStringLiteral("before the checkpoint"));
        QCOMPARE(page.stored(), QString());

        QString storedAtRequest;
        bool running = false;
        // A timer made during the request fires in a later turn of the loop: only if the
        // request left the loop going.
        QTimer next;
        next.setSingleShot(true);
        next.setInterval(0);
        connect(&next, &QTimer::timeout, qApp, [&] {
            running = true;
            storedAtRequest = page.stored();
            page.type(QStringLiteral("before the checkpoint, and after it"));
            QCoreApplication::quit(); // what the session's end turns into
        });
        QTimer::singleShot(0, qApp, [&next] {
            // The receivers never touch the manager, which cannot be made here.
            char manager = 0;
            QMetaObject::invokeMethod(qApp, "commitDataRequest", Qt::DirectConnection,
                                      QGenericArgument("QSessionManager&", &manager));
            next.start();
        });
        QCOMPARE(runLoop(), 0);
        QVERIFY(running);
        QCOMPARE(storedAtRequest, QStringLiteral("before the checkpoint"));
        QCOMPARE(page.stored(), QStringLiteral("before the checkpoint, and after it"));
    }

    void lockFollowsTheCallersSession_data()
    {
        QTest::addColumn<bool>("knowsProcess");
        QTest::addColumn<bool>("knowsAuto");
        QTest::addColumn<QString>("environment"); // XDG_SESSION_ID
        QTest::addColumn<QString>("session");
        QTest::newRow("process in a session") << true << true << "c7" << "pid";
        QTest::newRow("no session for the process") << false << true << "c7" << "auto";
        QTest::newRow("only the environment names it") << false << false << "c7" << "c7";
    }

    void lockFollowsTheCallersSession()
    {
        QFETCH(bool, knowsProcess);
        QFETCH(bool, knowsAuto);
        QFETCH(QString, environment);
        QFETCH(QString, session);
        qputenv("XDG_SESSION_ID", environment.toUtf8());
        Logind logind(m_address, knowsProcess, knowsAuto, environment);
        Page page;
        page.events.start();
        qunsetenv("XDG_SESSION_ID");
        page.type(QStringLiteral("words"));

        QSignalSpy willSleep(&page.events, &SystemEvents::willSleep);
        QSignalSpy didWake(&page.events, &SystemEvents::didWake);
        const QString path = sessionPrefix + session;
        const QString interface = QStringLiteral("org.freedesktop.login1.Session");
        logind.emitSignal(path, interface, QStringLiteral("Lock"));
        QVERIFY(willSleep.wait());
        QCOMPARE(page.stored(), QStringLiteral("words"));
        logind.emitSignal(path, interface, QStringLiteral("Unlock"));
        QVERIFY(didWake.wait());
        QCOMPARE(willSleep.count(), 1);
    }

    // A delay lock on sleep is held from the start, let go only after the save that
    // going to sleep triggers, and taken again on waking.
    void sleepWaitsForTheSave()
    {
        Logind logind(m_address);
        Page page;
        page.events.start();
        QCOMPARE(logind.fake->inhibitCalls(), QStringList{QStringLiteral("sleep delay")});
        const int first = logind.fake->lockReaders().at(0);
        QVERIFY(writerOpen(first));

        page.type(QStringLiteral("saved before sleeping"));
        bool heldDuringSave = false;
        connect(&page.events, &SystemEvents::willSleep, this,
                [&] { heldDuringSave = writerOpen(first) && page.stored() == QLatin1String("saved before sleeping"); });
        QSignalSpy willSleep(&page.events, &SystemEvents::willSleep);
        logind.emitSignal(managerPath, managerInterface, QStringLiteral("PrepareForSleep"), {true});
        QVERIFY(willSleep.wait());
        QVERIFY(heldDuringSave);
        QTRY_VERIFY(!writerOpen(first));

        QSignalSpy didWake(&page.events, &SystemEvents::didWake);
        logind.emitSignal(managerPath, managerInterface, QStringLiteral("PrepareForSleep"), {false});
        QVERIFY(didWake.wait());
        QCOMPARE(logind.fake->inhibitCalls().size(), 2);
        QVERIFY(writerOpen(logind.fake->lockReaders().at(1)));
    }
};

QTEST_MAIN(TestSystemEvents)
#include "tst_systemevents.moc"
