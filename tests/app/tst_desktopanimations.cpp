#include "DesktopAnimations.h"
#include "TimerDisplay.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <sys/prctl.h>

namespace {

const QString portalName = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");

enum class Answers {
    atOnce,
    late,  // when the test releases them
    never,
    older, // a portal without ReadOne, answering Read at once
};

// The settings portal as far as the application asks it: the animation switch. Holds the
// answers it is told to hold.
class FakePortal final : public QDBusVirtualObject {
public:
    FakePortal(Answers answers, bool animations) : m_answers(answers), m_animations(animations) {}

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.interface() != settingsInterface)
            return false;
        QMutexLocker locker(&m_mutex);
        m_calls.append(message.member());
        const QVariantList args = message.arguments();
        const bool known = args.size() == 2 && args[0].toString() == QLatin1String("org.gnome.desktop.interface")
                           && args[1].toString() == QLatin1String("enable-animations");
        QDBusMessage reply;
        if (message.member() == QLatin1String("ReadOne") && m_answers == Answers::older)
            reply = message.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("No such method"));
        else if (!known)
            reply = message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), {});
        else if (message.member() == QLatin1String("ReadOne"))
            reply = message.createReply(QVariant::fromValue(QDBusVariant(m_animations)));
        else if (message.member() == QLatin1String("Read"))
            reply = message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(m_animations)))));
        else
            reply = message.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("No such method"));
        if (m_answers == Answers::late || m_answers == Answers::never)
            m_held.append(reply);
        else
            connection.send(reply);
        return true;
    }
    QString introspect(const QString &) const override { return {}; }

    QStringList calls() const
    {
        QMutexLocker locker(&m_mutex);
        return m_calls;
    }
    void release(const QDBusConnection &connection)
    {
        QMutexLocker locker(&m_mutex);
        for (const QDBusMessage &reply : std::exchange(m_held, {}))
            connection.send(reply);
    }

private:
    const Answers m_answers;
    const bool m_animations;
    mutable QMutex m_mutex;
    QStringList m_calls;
    QList<QDBusMessage> m_held;
};

// The fake on the private session bus under the portal's name, served from its own thread:
// the application's thread may be waiting for it.
struct Portal {
    QThread thread;
    FakePortal *fake;
    QDBusConnection bus;

    Portal(const QString &address, Answers answers, bool animations)
        : fake(new FakePortal(answers, animations)),
          bus(QDBusConnection::connectToBus(address, QStringLiteral("fake-portal")))
    {
        fake->moveToThread(&thread);
        thread.start();
        bus.registerVirtualObject(portalPath, fake);
        bus.registerService(portalName);
    }
    ~Portal()
    {
        bus.unregisterService(portalName);
        bus.unregisterObject(portalPath);
        QDBusConnection::disconnectFromBus(bus.name());
        thread.quit();
        thread.wait();
        delete fake;
    }
    void release() { fake->release(bus); }
};

} // namespace

Q_DECLARE_METATYPE(Answers)

class DesktopAnimationsTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QProcess m_bus;
    QString m_address;

    // Where the stand-in the bus would start for the portal leaves its mark.
    QString startedMark() const { return m_dir.filePath(QStringLiteral("portal-started")); }

private slots:
    // One private session bus for the whole run, which would start a stand-in for the
    // portal when asked to.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QDir(m_dir.path()).mkdir(QStringLiteral("services"));
        QFile service(m_dir.filePath(QStringLiteral("services/org.freedesktop.portal.Desktop.service")));
        QVERIFY(service.open(QIODevice::WriteOnly));
        service.write("[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/usr/bin/touch "
                      + startedMark().toUtf8() + '\n');
        service.close();
        QFile config(m_dir.filePath(QStringLiteral("session.conf")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // A session bus like the desktop's, which knows only the stand-in's service.
        config.write(QByteArray("<busconfig>\n"
                                "  <type>session</type>\n"
                                "  <listen>unix:tmpdir=%1</listen>\n"
                                "  <auth>EXTERNAL</auth>\n"
                                "  <servicedir>%1/services</servicedir>\n"
                                "  <policy context=\"default\">\n"
                                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                "    <allow eavesdrop=\"true\"/>\n"
                                "    <allow own=\"*\"/>\n"
                                "  </policy>\n"
                                "</busconfig>\n")
                         .replace("%1", m_dir.path().toUtf8()));
        config.close();
        // The bus goes with this process, however it ends.
        m_bus.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(),
                                                     QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY(m_bus.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(m_bus.canReadLine(), 10000);
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        QVERIFY(!m_address.isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

    void cleanupTestCase()
    {
        m_bus.kill();
        m_bus.waitForFinished();
    }

    // A window made while the question is out goes on at once, and plays the goal's swell
    // until the desktop has said otherwise; an answer that comes late counts from then on.
    void celebrationFollowsALateAnswer()
    {
        Portal portal(m_address, Answers::late, false);
        TimerDisplay display;
        QTRY_COMPARE(portal.fake->calls(), QStringList{QStringLiteral("ReadOne")});
        display.celebrate();
        QVERIFY(display.isCelebrating());

        portal.release();
        QTRY_VERIFY(display.reduceMotion());
        TimerDisplay later;
        later.celebrate();
        QVERIFY(!later.isCelebrating());
    }

    void answerCountsWhenItComes_data()
    {
        QTest::addColumn<bool>("portalRuns");
        QTest::addColumn<Answers>("answers");
        QTest::addColumn<bool>("animations");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<bool>("settles");
        QTest::addColumn<bool>("off");
        const QStringList readOne{QStringLiteral("ReadOne")};
        QTest::newRow("off") << true << Answers::atOnce << false << readOne << true << true;
        QTest::newRow("on") << true << Answers::atOnce << true << readOne << true << false;
        QTest::newRow("off, late") << true << Answers::late << false << readOne << true << true;
        QTest::newRow("off, an older portal")
            << true << Answers::older << false << QStringList{QStringLiteral("ReadOne"), QStringLiteral("Read")}
            << true << true;
        QTest::newRow("never") << true << Answers::never << false << readOne << false << false;
        QTest::newRow("no portal running") << false << Answers::atOnce << false << QStringList() << true << false;
    }

    // The question never holds up its asker; whatever comes back, or does not, animations
    // are off only once the desktop has said so. A portal that is not running is not
    // started for it.
    void answerCountsWhenItComes()
    {
        QFETCH(bool, portalRuns);
        QFETCH(Answers, answers);
        QFETCH(bool, animations);
        QFETCH(QStringList, calls);
        QFETCH(bool, settles);
        QFETCH(bool, off);
        std::optional<Portal> portal;
        if (portalRuns)
            portal.emplace(m_address, answers, animations);
        DesktopAnimations desktop(QDBusConnection::sessionBus());
        QVERIFY(!desktop.isSettled());
        QVERIFY(!desktop.areOff());
        if (portal) {
            QTRY_COMPARE(portal->fake->calls(), calls);
            if (answers == Answers::late) {
                QVERIFY(!desktop.isSettled());
                portal->release();
            }
        }
        if (settles)
            QTRY_VERIFY(desktop.isSettled());
        QCOMPARE(desktop.areOff(), off);
        QVERIFY(!QFile::exists(startedMark()));
    }
};

QTEST_MAIN(DesktopAnimationsTest)
#include "tst_desktopanimations.moc"
