#include "../sync/SyncEngineFixture.h"
#include "BackupSetupFlow.h"
#include "BackupSetupView.h"
#include "crypto/CachingSecretStore.h"
#include "crypto/KeychainSecretStore.h"

#include "BuildConfig.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

// Set-up with a desktop that cannot keep the keys says what is missing, before anything
// goes to the service, and raises no prompt of the desktop's own. Each case runs in a
// private session made for it (tests/support/with-keyring.sh --no-service, and
// --no-default-keyring).
class TestBackupKeyring : public QObject {
    Q_OBJECT

private:
    // The sheet in enable mode over an engine whose secrets go to the desktop's keyring;
    // returns the red line's text after pressing "Send Code".
    static QString sendCode(SyncEngineFixture &f)
    {
        BackupSetupFlow::setServerURLForTesting(f.serviceURL());
        auto secrets = std::make_shared<CachingSecretStore>(std::make_unique<KeychainSecretStore>(BuildConfig::appId));
        SyncEngine engine(
            f.store, secrets, KDFParameters{SyncCrypto::minOpslimit(), SyncCrypto::minMemlimit()},
            [&f] { return f.t0; }, [&f] { return f.today; },
            [&f](const QUrl &url, const QUuid &deviceId) -> std::shared_ptr<SyncAPI> {
                return std::make_shared<HTTPSyncAPI>(url, deviceId, &f.network);
            },
            f.scheduler);
        BackupSetupView view(engine, BackupSetupFlow::Mode::enable, false, [] {});
        view.show();
        BackupSetupFlow &flow = view.flow();
        QTest::keyClicks(view.findChild<QLineEdit *>(QStringLiteral("emailField")), QStringLiteral("writer@example.org"));
        // Twice: every press says the same.
        QString shown;
        for (int press = 0; press < 2; ++press) {
            QTest::mouseClick(view.findChild<QPushButton *>(QStringLiteral("primaryButton")), Qt::LeftButton);
            if (flow.isWorking()) {
                QEventLoop loop;
                connect(&flow, &BackupSetupFlow::changed, &loop, [&] {
                    if (!flow.isWorking())
                        loop.quit();
                });
                QTimer::singleShot(20000, &loop, &QEventLoop::quit); // guard only
                loop.exec();
            }
            if (press > 0 && view.findChild<QLabel *>(QStringLiteral("errorLabel"))->text() != shown)
                return QStringLiteral("the second press said something else");
            shown = view.findChild<QLabel *>(QStringLiteral("errorLabel"))->text();
        }
        if (flow.step().kind != BackupSetupFlow::Step::Kind::email)
            return QStringLiteral("the sheet moved on");
        if (engine.isOn())
            return QStringLiteral("backup is on");
        return shown;
    }

    static QString defaultCollection()
    {
        QDBusInterface service(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                               QStringLiteral("org.freedesktop.Secret.Service"));
        const QDBusMessage reply = service.call(QStringLiteral("ReadAlias"), QStringLiteral("default"));
        if (reply.type() != QDBusMessage::ReplyMessage)
            return reply.errorMessage();
        return qdbus_cast<QDBusObjectPath>(reply.arguments().at(0)).path();
    }

private slots:
    void noService()
    {
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")));
        SyncEngineFixture f;
        QCOMPARE(sendCode(f), QStringLiteral("Backup keeps its keys in the desktop's keyring (Secret Service), and none "
                                             "is running. Start it, then try again."));
        QVERIFY(f.service.requests().isEmpty());
    }

    // The desktop would ask for a password for a new keyring, over the sheet and unexplained:
    // the sheet says what to do instead, and no keyring is made.
    void noDefaultKeyring()
    {
        QCOMPARE(defaultCollection(), QStringLiteral("/"));
        SyncEngineFixture f;
        QCOMPARE(sendCode(f), QStringLiteral("Backup keeps its keys in the desktop's default keyring, and there is none "
                                             "yet. Create one in the desktop's passwords and keys settings, then try "
                                             "again."));
        QVERIFY(f.service.requests().isEmpty());
        QCOMPARE(defaultCollection(), QStringLiteral("/"));
    }
};

QTEST_MAIN(TestBackupKeyring)
#include "tst_backupkeyring.moc"
