/*
 * Tests HTTPSyncAPI, the client for the sync service, against several peers. TestSyncService
 * handles real exchanges, plus canned answers queued with answerNext. RawPeer and StreamingPeer on
 * loopback give answers no service would send. The httpsyncapi_probe process, run with a limited
 * address space, checks memory bounds. outcome() runs one named operation and turns its result, or
 * its error, into a short string, so data rows compare plain text. init makes a fresh service
 * before each test and cleanup destroys it, so no accounts or recorded requests carry over; many
 * tests count those requests to prove what went out.
 */
#include "AwaitTask.h"
#include "TestSyncService.h"
#include "TricklingPeer.h"
#include "service/HTTPSyncAPI.h"

#include <QNetworkAccessManager>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <nlohmann/json.hpp>

using nlohmann::json;
using Headers = QList<QPair<QByteArray, QByteArray>>;

namespace {

const QString email = QStringLiteral("writer@example.com");
// setsOnlyTheHeadersItNeeds expects this id in X-Device-Id, in lower case and without braces.
const QUuid deviceId = QUuid::fromString(u"9B2C6F0E-4B1A-4C55-8F7E-1D2A3B4C5D6E");
// Entry keys are 64 lower-case characters; refusesAnEntryKeyThatIsNotADayKey shows that 63
// characters, or upper case, are refused before sending.
const QString entryKeyA = QString(64, u'a');
const QString entryKeyB = QString(64, u'b');
// A small answer limit, so that tests need not send hundreds of megabytes.
constexpr int answerLimit = 64 * 1024;

// Only an argon2id envelope gets a salt, opslimit and memlimit; an hkdf envelope carries just its
// nonce and ciphertext. The same value is passed to putKeys and, in mapsEachStatus_data, turned
// into JSON as a canned answer.
KeyEnvelope envelope(KeyEnvelope::KDF kdf, const QString &ciphertext)
{
    KeyEnvelope result;
    result.kdf = kdf;
    if (kdf == KeyEnvelope::KDF::argon2id) {
        result.salt = QStringLiteral("c2FsdHNhbHRzYWx0c2FsdA==");
        result.opslimit = 3;
        result.memlimit = 268435456;
    }
    result.nonce = QStringLiteral("bm9uY2Vub25jZQ==");
    result.ciphertext = ciphertext;
    return result;
}

// Each call draws a new operationId, so two uploads never share one. The format version is always
// 2. The default ciphertext holds a "/", which uploadsDaysAndReadsThemBackFromTheFeed checks comes
// back unchanged from the feed.
EntryUpload upload(const QString &entryKey, qint64 baseRevision, const QString &ciphertext = QStringLiteral("c2Vh/bGVk"))
{
    return EntryUpload{entryKey, QUuid::createUuid(), baseRevision, 2, QStringLiteral("bm9uY2Vub25jZQ=="), ciphertext};
}

// Runs one operation and describes its result, or the text form of its error.
QString outcome(SyncAPI &api, const QString &operation, const QString &token = QStringLiteral("token"))
{
    // Only SyncAPIError and RequestAbandoned are caught; any other exception passes up into the
    // test.
    try {
        if (operation == QLatin1String("sendCode")) {
            awaitTask(api.sendCode(email));
            return QStringLiteral("done");
        }
        if (operation == QLatin1String("signIn")) {
            const auto session = awaitTask(api.signIn(email, QStringLiteral("123456")));
            return QStringLiteral("session(%1, %2, %3)").arg(session.token, session.userId, session.email);
        }
        if (operation == QLatin1String("fetchKeys")) {
            const auto keys = awaitTask(api.fetchKeys(token));
            // An absent key record reads as "absent", and a present one as its version.
            return keys ? QStringLiteral("keys(%1)").arg(keys->version) : QStringLiteral("absent");
        }
        if (operation == QLatin1String("putKeys")) {
            // The expected version is 0, so this succeeds only while the account has no key
            // record.
            const qint64 version = awaitTask(api.putKeys(envelope(KeyEnvelope::KDF::argon2id, QStringLiteral("cA==")),
                                                         envelope(KeyEnvelope::KDF::hkdf, QStringLiteral("cg==")), 0,
                                                         token));
            return QStringLiteral("version(%1)").arg(version);
        }
        if (operation == QLatin1String("fetchChanges")) {
            const auto page = awaitTask(api.fetchChanges(0, token));
            return QStringLiteral("page(%1, %2, %3)")
                .arg(page.changes.size())
                .arg(page.cursor)
                .arg(page.hasMore ? QStringLiteral("more") : QStringLiteral("last"));
        }
        // This always uploads entryKeyA at base revision 0.
        if (operation == QLatin1String("uploadEntry")) {
            const auto result = awaitTask(api.uploadEntry(upload(entryKeyA, 0), token));
            if (const auto *accepted = result.asAccepted())
                return QStringLiteral("accepted(%1)").arg(accepted->revision);
            // Anything that was not accepted is taken to be a conflict.
            const auto &head = result.asConflict()->head;
            return head ? QStringLiteral("conflict(head %1)").arg(head->revision) : QStringLiteral("conflict(no head)");
        }
        if (operation == QLatin1String("deleteAccount")) {
            awaitTask(api.deleteAccount(token));
            return QStringLiteral("done");
        }
    } catch (const SyncAPIError &error) {
        // The text form, such as "unauthorized" or "server(status: 500, message: "x")", is what
        // the data rows compare against.
        return error.description();
    } catch (const RequestAbandoned &) {
        // RequestAbandoned is not a SyncAPIError, so it needs its own catch.
        return QStringLiteral("abandoned");
    }
    // An operation name that matches nothing aborts the whole test run instead of returning a
    // string, so a misspelt data row cannot pass.
    qFatal("unknown operation");
}

// The order matters: refusesAnUnknownToken skips the first two, which take no token.
// sendsOnlyAGetAgainToAPeerThatIsNotHTTP treats the names starting with "fetch" as the GET
// operations.
const QStringList allOperations = {QStringLiteral("sendCode"),     QStringLiteral("signIn"),
                                   QStringLiteral("fetchKeys"),    QStringLiteral("putKeys"),
                                   QStringLiteral("fetchChanges"), QStringLiteral("uploadEntry"),
                                   QStringLiteral("deleteAccount")};

// Counts requests instead of sending them.
class CountingSession : public QNetworkAccessManager {
public:
    // refusesUnsafeRequestsBeforeSending expects this count to stay 0, which shows the refusal
    // comes before any request object is made.
    int created = 0;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
    {
        ++created;
        return QNetworkAccessManager::createRequest(op, request, data);
    }
};


// A bare TCP peer on loopback for answers the test sync service cannot give: it answers
// each request with fixed bytes, then hangs up or keeps the connection open.
class RawPeer : public QObject {
public:
    RawPeer(QByteArray answer, bool hangUp) : m_answer(std::move(answer)), m_hangUp(hangUp)
    {
        // Listening on LocalHost with no port given lets the system choose a free one, which
        // baseUrl reads back.
        if (!m_server.listen(QHostAddress::LocalHost))
            qFatal("no loopback port");
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // The loop drains every pending connection, since one signal can stand for several.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // Counts accepted connections, so a test can tell a resend on a new connection
                // from one on the same connection.
                ++connections;
                // The socket is the context object, so the handler goes away with the socket.
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // Each socket has its own buffer, because header blocks can arrive split
                    // across reads.
                    QByteArray &received = m_received[socket];
                    received += socket->readAll();
                    // One request per header block; the client's JSON bodies hold no blank line.
                    for (qsizetype end; (end = received.indexOf("\r\n\r\n")) >= 0;) {
                        // Drops everything up to and including the separator, so the same block is
                        // never counted twice.
                        received.remove(0, end + 4);
                        ++requests;
                        // Because this runs after the count, a dropped request still counts in
                        // requests.
                        if (dropsKeptConnections && socket->property("answered").toBool()) {
                            socket->disconnectFromHost();
                            return;
                        }
                        // A dynamic property on the socket marks that it was answered once.
                        socket->setProperty("answered", true);
                        socket->write(m_answer);
                        if (m_hangUp)
                            socket->disconnectFromHost();
                    }
                });
            }
        });
    }

    // The trailing slash keeps the operations' paths under the root, as
    // resolvesPathsAgainstTheBaseURL shows.
    QUrl baseUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort())); }

    // The tests read these counters after an operation ends.
    int connections = 0;
    int requests = 0;
    // A connection that was answered once is closed, unanswered, when its next request
    // arrives, as a server closes an idle kept-alive connection.
    bool dropsKeptConnections = false;

private:
    QTcpServer m_server;
    QByteArray m_answer;
    bool m_hangUp;
    QHash<QTcpSocket *, QByteArray> m_received;
};

// A peer that answers every request with a status and a body of `size` bytes, written
// as the connection drains so that it never holds much of it.
class StreamingPeer : public QObject {
public:
    // Listens on a free loopback port, as RawPeer does.
    StreamingPeer(int status, qint64 size) : m_status(status), m_size(size)
    {
        if (!m_server.listen(QHostAddress::LocalHost))
            qFatal("no loopback port");
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
        });
    }

    QUrl baseUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort())); }

private:
    void answer(QTcpSocket *socket)
    {
        // One buffer is shared by all of this peer's connections.
        m_received += socket->readAll();
        // Waits for the end of the headers and answers each socket at most once; later reads from
        // it are ignored.
        if (!m_received.contains("\r\n\r\n") || socket->property("answered").toBool())
            return;
        socket->setProperty("answered", true);
        // The reason phrase is always "Status", whatever the code; the declared Content-Length is
        // the full size that will be fed.
        socket->write(QStringLiteral("HTTP/1.1 %1 Status\r\nContent-Length: %2\r\n\r\n").arg(m_status).arg(m_size).toLatin1());
        // The count is held on the heap, so every copy of the feed lambda shares one running total
        // across bytesWritten calls.
        const auto sent = std::make_shared<qint64>(0);
        // Writes 1 MiB chunks only while less than 4 MiB is queued, so the peer holds at most
        // about 5 MiB of the body at once, however large size is.
        const auto feed = [socket, sent, size = m_size] {
            static const QByteArray chunk(1 << 20, 'x');
            while (*sent < size && socket->bytesToWrite() < 4 * chunk.size()) {
                // The last chunk is cut short so the total equals size exactly.
                const qint64 count = std::min(qint64(chunk.size()), size - *sent);
                socket->write(chunk.constData(), count);
                *sent += count;
            }
        };
        // Each bytesWritten refills the queue as the client drains it.
        connect(socket, &QTcpSocket::bytesWritten, socket, feed);
        // The first call starts the flow; later calls come only from bytesWritten.
        feed();
    }

    QTcpServer m_server;
    int m_status;
    qint64 m_size;
    QByteArray m_received;
};

// What the client probe printed and how it ended.
struct ProbeRun {
    // These defaults describe a run that never finished: a probe that timed out or did not start
    // still fails the exit checks.
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    int exitCode = -1;
    QStringList lines;
    QByteArray errors;
};

// Runs the operations in the client probe, a process whose address space may grow by
// addressMiB after start-up, while this thread's event loop serves its requests.
ProbeRun runProbe(const QUrl &base, qint64 maxAnswerBytes, qint64 addressMiB, const QStringList &operations)
{
    QProcess process;
    // HTTPSYNCAPI_PROBE is a macro holding the probe program's path.
    process.setProgram(QStringLiteral(HTTPSYNCAPI_PROBE));
    // The arguments follow the probe's usage: base URL, answer limit in bytes, extra address space
    // in MiB, then one argument per operation.
    process.setArguments(QStringList{base.toString(), QString::number(maxAnswerBytes), QString::number(addressMiB)}
                         + operations);
    // QSignalSpy::wait runs this thread's event loop, so the service or peer in this process can
    // answer the probe while the test waits; waitForFinished would block them.
    QSignalSpy finished(&process, &QProcess::finished);
    process.start();
    ProbeRun run;
    // Gives the probe up to 120 seconds; past that it is killed and the default ProbeRun is
    // returned.
    if (!process.waitForStarted() || !finished.wait(120000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitStatus = process.exitStatus();
    run.exitCode = process.exitCode();
    // SkipEmptyParts drops the empty piece after the final newline.
    run.lines = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    run.errors = process.readAllStandardError();
    return run;
}

} // namespace

class TestHTTPSyncAPI : public QObject {
    Q_OBJECT

    std::unique_ptr<TestSyncService> service;

    // Makes a new client on each call, for the current service and the shared default session.
    HTTPSyncAPI api(std::chrono::milliseconds timeout = HTTPSyncAPI::defaultTimeout) const
    {
        return HTTPSyncAPI(service->baseUrl(), deviceId, HTTPSyncAPI::defaultSession(), timeout);
    }

    // A count other than one aborts the whole run through qFatal, so the tests that call this must
    // clear the requests in between.
    TestSyncService::Request onlyRequest() const
    {
        const auto requests = service->requests();
        if (requests.size() != 1)
            qFatal("expected one request, got %d", int(requests.size()));
        return requests.first();
    }

private slots:
    // A new service for each test, so accounts, queued answers and recorded requests start empty.
    void init() { service = std::make_unique<TestSyncService>(); }
    void cleanup() { service.reset(); }

    void signsInWithTheMailedCode()
    {
        auto client = api();
        awaitTask(client.sendCode(email));
        const auto code = service->lastCode(email);
        QVERIFY(code);

        // A wrong code throws and does not use up the real code, which still signs in on the next
        // line.
        QVERIFY_THROWS_EXCEPTION(SyncAPIError, awaitTask(client.signIn(email, QStringLiteral("000000x"))));
        const auto session = awaitTask(client.signIn(email, *code));
        QVERIFY(!session.token.isEmpty());
        QCOMPARE(session.userId, service->userId(email).value());
        QCOMPARE(session.email, email);

        try {
            awaitTask(client.signIn(email, *code)); // a code works once
            QFAIL("a used code was accepted");
        } catch (const SyncAPIError &error) {
            // The second use fails with invalidCode in particular, not some other error.
            QCOMPARE(error, SyncAPIError::invalidCode());
        }
        // A new account has no key record yet.
        QVERIFY(awaitTask(client.fetchKeys(session.token)) == std::nullopt);
    }

    void keepsTheKeyRecordByVersion()
    {
        auto client = api();
        const QString token = service->createSession(email);
        const auto passphrase = envelope(KeyEnvelope::KDF::argon2id, QStringLiteral("cGFzcw=="));
        const auto recovery = envelope(KeyEnvelope::KDF::hkdf, QStringLiteral("cmVj/b3Zlcnk="));

        QCOMPARE(awaitTask(client.fetchKeys(token)), std::nullopt);
        // The first write, with expected version 0, creates version 1.
        QCOMPARE(awaitTask(client.putKeys(passphrase, recovery, 0, token)), 1);
        QCOMPARE(awaitTask(client.fetchKeys(token)), std::optional(KeyEnvelopes{1, passphrase, recovery}));
        try {
            awaitTask(client.putKeys(passphrase, recovery, 0, token));
            QFAIL("a stale expected version was accepted");
        } catch (const SyncAPIError &error) {
            // The conflict carries the version the service holds, here 1.
            QCOMPARE(error, SyncAPIError::keyVersionConflict(1));
        }
        // With the right expected version the write goes through, even with the two envelopes
        // swapped, and the version rises to 2.
        QCOMPARE(awaitTask(client.putKeys(recovery, passphrase, 1, token)), 2);
        QCOMPARE(service->keyVersion(email), 2);
    }

    void uploadsDaysAndReadsThemBackFromTheFeed()
    {
        auto client = api();
        const QString token = service->createSession(email);
        // One change per page, so the feed loop below needs a page for each change.
        service->setPageSize(1);

        const auto first = upload(entryKeyA, 0);
        // Revisions count per entry key: A starts at 1, B starts at 1 too, and A on base 1 becomes
        // 2.
        QCOMPARE(awaitTask(client.uploadEntry(first, token)), UploadResult::accepted(1));
        QCOMPARE(awaitTask(client.uploadEntry(upload(entryKeyB, 0), token)), UploadResult::accepted(1));
        QCOMPARE(awaitTask(client.uploadEntry(upload(entryKeyA, 1), token)), UploadResult::accepted(2));

        // A stale base gets the current head; a base the service never had gets none.
        const auto stale = awaitTask(client.uploadEntry(upload(entryKeyA, 1), token));
        QVERIFY(stale.asConflict() && stale.asConflict()->head);
        QCOMPARE(stale.asConflict()->head->revision, 2);
        QCOMPARE(stale.asConflict()->head->deviceId, deviceId.toString(QUuid::WithoutBraces));
        // Base 4 for a key the service never stored gives a conflict with no head.
        QCOMPARE(awaitTask(client.uploadEntry(upload(QString(64, u'c'), 4), token)), UploadResult::conflict(std::nullopt));

        // The feed holds each day's latest revision once, page by page.
        std::vector<RemoteRevision> seen;
        qint64 cursor = 0;
        // Reads until hasMore is false, passing each page's cursor into the next fetch.
        for (bool more = true; more;) {
            const auto page = awaitTask(client.fetchChanges(cursor, token));
            seen.insert(seen.end(), page.changes.begin(), page.changes.end());
            QVERIFY(page.cursor > cursor);
            cursor = page.cursor;
            more = page.hasMore;
        }
        // Two entries, not three: A's revision 1 was replaced by revision 2, and A comes after B
        // because its latest change is the newer one.
        QCOMPARE(seen.size(), std::size_t(2));
        QCOMPARE(seen[0].entryKey, entryKeyB);
        QCOMPARE(seen[1].entryKey, entryKeyA);
        QCOMPARE(seen[1].revision, 2);
        QCOMPARE(seen[1].ciphertext, QStringLiteral("c2Vh/bGVk"));
        // Asking past the end gives an empty last page whose cursor is unchanged.
        const auto last = awaitTask(client.fetchChanges(cursor, token));
        QVERIFY(last.changes.empty());
        QCOMPARE(last.cursor, cursor);
        QVERIFY(!last.hasMore);

        // The account already holds two entries, so a third key goes past a quota of 2.
        service->setEntryQuota(2);
        try {
            awaitTask(client.uploadEntry(upload(QString(64, u'd'), 0), token));
            QFAIL("an upload beyond the quota was accepted");
        } catch (const SyncAPIError &error) {
            QCOMPARE(error, SyncAPIError::storageFull());
        }
    }

    void deletesTheAccount()
    {
        auto client = api();
        const QString token = service->createSession(email);
        awaitTask(client.uploadEntry(upload(entryKeyA, 0), token));
        awaitTask(client.deleteAccount(token));
        QVERIFY(!service->hasAccount(email));
        // The token stops working once its account is gone.
        QCOMPARE(outcome(client, QStringLiteral("fetchKeys"), token), QStringLiteral("unauthorized"));
    }

    void refusesAnUnknownToken()
    {
        auto client = api();
        service->createSession(email);
        // mid(2) leaves out sendCode and signIn, which take no token.
        for (const auto &operation : allOperations.mid(2))
            QCOMPARE(outcome(client, operation, QStringLiteral("not-a-session")), QStringLiteral("unauthorized"));
    }

    void mapsEachStatus_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("header"); // "name: value", or empty
        QTest::addColumn<QString>("expected");

        // 401 and 429 map the same way for every operation.
        for (const auto &operation : allOperations) {
            QTest::addRow("%s 401", qPrintable(operation)) << operation << 401 << QByteArray("{}") << QByteArray()
                                                           << "unauthorized";
            QTest::addRow("%s 429", qPrintable(operation)) << operation << 429 << QByteArray("{}") << QByteArray()
                                                           << "rateLimited";
        }

        const QByteArray user = R"({"user":{"id":"u1","email":"writer@example.com","name":null}})";
        // A 200 counts as done for sendCode, and its body is not read.
        QTest::newRow("sendCode 200") << "sendCode" << 200 << QByteArray("not read") << QByteArray() << "done";
        QTest::newRow("sendCode 204") << "sendCode" << 204 << QByteArray() << QByteArray() << "done";
        QTest::newRow("sendCode 500") << "sendCode" << 500 << QByteArray("boom") << QByteArray()
                                      << R"(server(status: 500, message: ""))";
        // The session token comes from the set-auth-token header; the next row shows the name
        // matches in any case.
        QTest::newRow("signIn 200") << "signIn" << 200 << user << QByteArray("set-auth-token: tok")
                                    << "session(tok, u1, writer@example.com)";
        QTest::newRow("signIn 200, header in another case")
            << "signIn" << 200 << user << QByteArray("Set-Auth-Token: tok") << "session(tok, u1, writer@example.com)";
        // Without the token header a 200 sign-in is invalid, even with a valid user.
        QTest::newRow("signIn 200 without the token header") << "signIn" << 200 << user << QByteArray() << "invalidResponse";
        QTest::newRow("signIn 200 without user") << "signIn" << 200 << QByteArray(R"({"token":"tok"})")
                                                 << QByteArray("set-auth-token: tok") << "invalidResponse";
        // signIn accepts only 200; a 201 is reported as a server error with its body, while
        // putKeys below accepts 201.
        QTest::newRow("signIn 201") << "signIn" << 201 << QByteArray("created") << QByteArray("set-auth-token: tok")
                                    << R"(server(status: 201, message: "created"))";
        // Both 400 and 403 at sign-in mean the code was refused.
        QTest::newRow("signIn 400") << "signIn" << 400 << QByteArray("{}") << QByteArray() << "invalidCode";
        QTest::newRow("signIn 403") << "signIn" << 403 << QByteArray("{}") << QByteArray() << "invalidCode";
        QTest::newRow("signIn 500") << "signIn" << 500 << QByteArray("down") << QByteArray()
                                    << R"(server(status: 500, message: "down"))";
        const QByteArray keys = QByteArray::fromStdString(
            json{{"version", 7},
                 {"passphraseEnvelope", envelope(KeyEnvelope::KDF::argon2id, QStringLiteral("cA=="))},
                 {"recoveryEnvelope", envelope(KeyEnvelope::KDF::hkdf, QStringLiteral("cg=="))}}
                .dump());
        // A 404 for the key record means no record yet, not an error.
        QTest::newRow("fetchKeys 404") << "fetchKeys" << 404 << QByteArray("{}") << QByteArray() << "absent";
        QTest::newRow("fetchKeys 200") << "fetchKeys" << 200 << keys << QByteArray() << "keys(7)";
        QTest::newRow("fetchKeys 200 without an envelope")
            << "fetchKeys" << 200 << QByteArray(R"({"version":7})") << QByteArray() << "invalidResponse";
        // A redirect is reported, not followed; mapsEachStatus also checks that only one request
        // went out.
        QTest::newRow("fetchKeys 302 is not followed")
            << "fetchKeys" << 302 << QByteArray("moved") << QByteArray("Location: /v1/sync/changes?cursor=0")
            << R"(server(status: 302, message: "moved"))";
        QTest::newRow("fetchKeys 500") << "fetchKeys" << 500 << QByteArray("x") << QByteArray()
                                       << R"(server(status: 500, message: "x"))";
        QTest::newRow("putKeys 200") << "putKeys" << 200 << QByteArray(R"({"version":3})") << QByteArray() << "version(3)";
        QTest::newRow("putKeys 201") << "putKeys" << 201 << QByteArray(R"({"version":3})") << QByteArray() << "version(3)";
        // A 409 needs currentVersion in the body; without it the answer counts as invalid.
        QTest::newRow("putKeys 409") << "putKeys" << 409 << QByteArray(R"({"currentVersion":4})") << QByteArray()
                                     << "keyVersionConflict(currentVersion: 4)";
        QTest::newRow("putKeys 409 without currentVersion")
            << "putKeys" << 409 << QByteArray("{}") << QByteArray() << "invalidResponse";
        QTest::newRow("putKeys 404") << "putKeys" << 404 << QByteArray() << QByteArray()
                                     << R"(server(status: 404, message: ""))";
        // An unknown field such as "x" is ignored.
        QTest::newRow("fetchChanges 200") << "fetchChanges" << 200
                                          << QByteArray(R"({"changes":[],"cursor":12,"hasMore":false,"x":1})")
                                          << QByteArray() << "page(0, 12, last)";
        QTest::newRow("fetchChanges 200 not JSON") << "fetchChanges" << 200 << QByteArray("<html>") << QByteArray()
                                                   << "invalidResponse";
        QTest::newRow("fetchChanges 404") << "fetchChanges" << 404 << QByteArray("gone") << QByteArray()
                                          << R"(server(status: 404, message: "gone"))";
        QTest::newRow("uploadEntry 200") << "uploadEntry" << 200 << QByteArray(R"({"revision":5})") << QByteArray()
                                         << "accepted(5)";
        // A 409 whose body has no head, or a null head, still reads as a conflict.
        QTest::newRow("uploadEntry 409 {}") << "uploadEntry" << 409 << QByteArray("{}") << QByteArray()
                                            << "conflict(no head)";
        QTest::newRow("uploadEntry 409 null head") << "uploadEntry" << 409 << QByteArray(R"({"head":null})")
                                                   << QByteArray() << "conflict(no head)";
        QTest::newRow("uploadEntry 409 with head")
            << "uploadEntry" << 409
            << QByteArray(R"({"head":{"entryKey":"k","revision":6,"changeId":1,"formatVersion":2,"nonce":"n",)"
                          R"("ciphertext":"c","deviceId":"d"}})")
            << QByteArray() << "conflict(head 6)";
        // A 409 body that is not JSON is invalid, not a conflict.
        QTest::newRow("uploadEntry 409 not JSON") << "uploadEntry" << 409 << QByteArray("conflict") << QByteArray()
                                                  << "invalidResponse";
        // 507 means storageFull whatever the body says.
        QTest::newRow("uploadEntry 507") << "uploadEntry" << 507 << QByteArray("whatever") << QByteArray()
                                         << "storageFull";
        QTest::newRow("uploadEntry 500") << "uploadEntry" << 500 << QByteArray("oops") << QByteArray()
                                         << R"(server(status: 500, message: "oops"))";
        QTest::newRow("deleteAccount 200") << "deleteAccount" << 200 << QByteArray() << QByteArray() << "done";
        QTest::newRow("deleteAccount 204") << "deleteAccount" << 204 << QByteArray() << QByteArray() << "done";
        QTest::newRow("deleteAccount 403") << "deleteAccount" << 403 << QByteArray("no") << QByteArray()
                                           << R"(server(status: 403, message: "no"))";
    }

    void mapsEachStatus()
    {
        QFETCH(QString, operation);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, header);
        QFETCH(QString, expected);

        Headers headers;
        if (!header.isEmpty()) {
            // The header is split at its first colon, and the value is trimmed, so "name: value"
            // becomes ("name", "value").
            const int colon = header.indexOf(':');
            headers.append({header.left(colon), header.mid(colon + 1).trimmed()});
        }
        // Queues one canned answer for the next request the service receives.
        service->answerNext(status, body, headers);
        auto client = api();
        QCOMPARE(outcome(client, operation), expected);
        // Exactly one request per row: a failure is not retried and a redirect is not followed.
        QCOMPARE(service->requests().size(), 1); // nothing retried, no redirect followed
    }

    void signInWithAnEmptyTokenHeader()
    {
        // Qt's HTTP parser drops header fields with empty values, so an empty token reads as
        // a missing one.
        service->answerNext(200, R"({"user":{"id":"u1","email":"e"}})", {{"set-auth-token", ""}});
        auto client = api();
        QCOMPARE(outcome(client, QStringLiteral("signIn")), QStringLiteral("invalidResponse"));
    }

    void cutsTheServerMessageAt500Bytes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");

        // A 600-byte body gives the first 500 bytes as the message.
        QTest::newRow("600 bytes") << QByteArray(600, 'x') << QString(500, u'x');
        // Byte 500 falls inside the two-byte "é", so the lone lead byte left at the cut decodes to
        // one U+FFFD, and the rest of the body is dropped.
        QTest::newRow("character split at the limit")
            << QByteArray(499, 'a') + QByteArray("\xc3\xa9") + QByteArray(50, 'b') << QString(499, u'a') + QChar(0xfffd);
        // The cut keeps two of the three bytes, which still give a single U+FFFD.
        QTest::newRow("three-byte character split at the limit")
            << QByteArray(498, 'a') + QByteArray("\xe2\x82\xac") << QString(498, u'a') + QChar(0xfffd);
        // The cut keeps three of the four bytes, which again give a single U+FFFD.
        QTest::newRow("four-byte character split at the limit")
            << QByteArray(497, 'a') + QByteArray("\xf0\x9f\x98\x80") << QString(497, u'a') + QChar(0xfffd);
        QTest::newRow("invalid UTF-8") << QByteArray("ok\xff") << QStringLiteral("ok") + QChar(0xfffd);
        // A broken sequence in the middle becomes one U+FFFD, and the valid characters after it,
        // the emoji among them, come through whole.
        QTest::newRow("incomplete sequence inside")
            << QByteArray("a\xe2\x82z\xf0\x9f\x98\x80") << QStringLiteral("a\ufffdz\U0001F600");
        // As the expected text shows, the two overlong bytes give two U+FFFD, and the three
        // surrogate bytes give three.
        QTest::newRow("overlong and surrogate bytes")
            << QByteArray("\xc0\xaf|\xed\xa0\x80") << QStringLiteral("\ufffd\ufffd|\ufffd\ufffd\ufffd");
        // A 4 MiB body still gives only 500 characters.
        QTest::newRow("huge body") << QByteArray(4 << 20, 'z') << QString(500, u'z');
    }

    void cutsTheServerMessageAt500Bytes()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        service->answerNext(500, body);
        auto client = api();
        try {
            awaitTask(client.fetchChanges(0, QStringLiteral("token")));
            QFAIL("a 500 answer succeeded");
        } catch (const SyncAPIError &error) {
            QCOMPARE(error, SyncAPIError::server(500, message));
        }
    }

    // A request that is safe to repeat goes out once more, on a new connection, when the
    // kept-alive connection it was sent on closed before any byte of the answer; one that
    // changes something is never sent twice.
    void sendsAGetAgainWhenAKeptConnectionWasClosed_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("connections");
        // The error text for a connection that closed before any readable answer.
        const QString ended = QStringLiteral("transport(\"The connection ended without a readable answer.\")");
        // For a GET: the first fetch, the request the peer dropped, and its resend on a second
        // connection, so 3 requests on 2 connections. For the others: 2 requests on 1 connection,
        // since the dropped request is not sent again.
        QTest::newRow("fetchKeys") << "fetchKeys" << "absent" << 3 << 2;
        QTest::newRow("fetchChanges") << "fetchChanges" << "page(0, 1, last)" << 3 << 2;
        for (const QString operation : {"sendCode", "signIn", "putKeys", "uploadEntry", "deleteAccount"})
            QTest::newRow(qPrintable(operation)) << operation << ended << 2 << 1;
    }

    void sendsAGetAgainWhenAKeptConnectionWasClosed()
    {
        QFETCH(QString, operation);
        QFETCH(QString, expected);
        QFETCH(int, requests);
        QFETCH(int, connections);
        const QByteArray page = R"({"changes":[],"cursor":1,"hasMore":false})";
        // fetchKeys gets a 404, which reads as "absent"; every other operation gets the page.
        RawPeer peer(operation == QLatin1String("fetchKeys")
                         ? QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                         : "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(page.size()) + "\r\n\r\n" + page,
                     false);
        peer.dropsKeptConnections = true;
        // A session of this test's own, so the kept-alive connection it reuses belongs to this
        // test and not to the shared default session.
        QNetworkAccessManager session;
        HTTPSyncAPI client(peer.baseUrl(), deviceId, &session);
        // The peer does not hang up, so this first call's connection stays open for the next
        // request.
        outcome(client, QStringLiteral("fetchChanges")); // leaves a kept-alive connection
        QCOMPARE(peer.requests, 1);
        QCOMPARE(outcome(client, operation), expected);
        QCOMPARE(peer.requests, requests);
        QCOMPARE(peer.connections, connections);
    }

    // Qt ends an answer that is not HTTP as it ends a connection closed before the answer,
    // so the two are not told apart: a GET goes out once more, anything else only once.
    void sendsOnlyAGetAgainToAPeerThatIsNotHTTP_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("sends");
        // Only the fetch operations are GETs, so only they are sent twice.
        for (const auto &operation : allOperations)
            QTest::newRow(qPrintable(operation)) << operation << (operation.startsWith(u"fetch") ? 2 : 1);
    }

    void sendsOnlyAGetAgainToAPeerThatIsNotHTTP()
    {
        QFETCH(QString, operation);
        QFETCH(int, sends);
        // The peer answers with a line that is not an HTTP status line and hangs up, so no
        // connection is ever reused.
        RawPeer peer("SSH-2.0-OpenSSH_9.2\r\nnot an answer\r\n", true);
        HTTPSyncAPI client(peer.baseUrl(), deviceId, HTTPSyncAPI::defaultSession());
        const QString result = outcome(client, operation);
        // Every send arrives on its own connection, so the two counts match.
        QCOMPARE(peer.requests, sends);
        QCOMPARE(peer.connections, sends);
        QCOMPARE(result, QStringLiteral("transport(\"The connection ended without a readable answer.\")"));
    }

    // Bodies are read only as far as they are needed: an error's first 500 bytes, and an
    // answer the operation reads up to the size no valid answer reaches. The peer declares
    // a long body and sends only part of it, so a client that waits for the rest times out.
    void stopsReadingWhenTheBodyIsNotNeeded_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("sent");
        QTest::addColumn<QString>("expected");
        // Of the 1000 bytes sent, only the first 500 become the message.
        QTest::newRow("server error") << 500 << 1000 << QStringLiteral("server(status: 500, message: \"%1\")").arg(QString(500, u'x'));
        // A 507 body is not read at all.
        QTest::newRow("refusal not read") << 507 << 1000 << QStringLiteral("storageFull");
        // One byte past the limit ends the read at once, instead of waiting for the declared rest.
        QTest::newRow("answer past the limit") << 200 << answerLimit + 1 << QStringLiteral("invalidResponse");
        QTest::newRow("conflict past the limit") << 409 << answerLimit + 1 << QStringLiteral("invalidResponse");
    }

    void stopsReadingWhenTheBodyIsNotNeeded()
    {
        QFETCH(int, status);
        QFETCH(int, sent);
        QFETCH(QString, expected);
        // The declared length is far beyond what is sent, so any client that reads to the end
        // waits for bytes that never come.
        RawPeer peer(QStringLiteral("HTTP/1.1 %1 Status\r\nContent-Length: 100000000\r\n\r\n").arg(status).toLatin1()
                         + QByteArray(sent, 'x'),
                     false);
        // With a 5-second time-out, a client that kept waiting would end in a transport error, not
        // the expected text.
        HTTPSyncAPI client(peer.baseUrl(), deviceId, HTTPSyncAPI::defaultSession(), std::chrono::seconds(5),
                           answerLimit);
        QCOMPARE(outcome(client, QStringLiteral("uploadEntry")), expected);
    }

    void refusesAnAnswerPastTheLimit_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("expected");
        // Exactly answerLimit bytes is still accepted.
        QTest::newRow("at the limit") << answerLimit << QStringLiteral("page(0, 12, last)");
        QTest::newRow("one byte more") << answerLimit + 1 << QStringLiteral("invalidResponse");
    }

    void refusesAnAnswerPastTheLimit()
    {
        QFETCH(int, size);
        QFETCH(QString, expected);
        QByteArray page(R"({"changes":[],"cursor":12,"hasMore":false})");
        // Pads with spaces, which leave the JSON valid: the 42-byte page gets 65494 spaces to
        // reach 65536 bytes.
        page += QByteArray(size - page.size(), ' ');
        service->answerNext(200, page);
        HTTPSyncAPI client(service->baseUrl(), deviceId, HTTPSyncAPI::defaultSession(), HTTPSyncAPI::defaultTimeout,
                           answerLimit);
        QCOMPARE(outcome(client, QStringLiteral("fetchChanges")), expected);
    }

    // Each read asks only for what has arrived, so the answer limit reserves nothing: a
    // client whose limit is a tebibyte works in a gibibyte of address space.
    void readsOnlyWhatArrived()
    {
        // The two answers are served in order: the probe runs fetchChanges first, then
        // uploadEntry.
        service->answerNext(200, R"({"changes":[],"cursor":3,"hasMore":false})");
        service->answerNext(200, R"({"revision":1})");
        // An answer limit of 2^40 bytes inside 1024 MiB of extra address space: reserving room for
        // the limit would make the probe fail.
        const ProbeRun run = runProbe(service->baseUrl(), qint64(1) << 40, 1024,
                                      {QStringLiteral("fetchChanges"), QStringLiteral("uploadEntry")});
        // On failure, the probe's standard error becomes the message.
        QVERIFY2(run.exitStatus == QProcess::NormalExit && run.exitCode == 0, run.errors.constData());
        // The probe's page line has no "more" or "last", and the third line, the peak, is not
        // compared here.
        QCOMPARE(run.lines.mid(0, 2), (QStringList{QStringLiteral("page(0, 3)"), QStringLiteral("accepted(1)")}));
    }

    // Past the limit the transfer stops at once, and an error's body is not buffered: a
    // body of 600 MB at a limit of 256 MiB, scaled down to a 64 MiB limit, keeps the
    // client's peak memory below the limit plus 64 MiB.
    void boundsMemoryByTheAnswerLimit_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected");
        QTest::newRow("answer") << 200 << QStringLiteral("invalidResponse");
        QTest::newRow("server error") << 500 << QStringLiteral("server(status: 500, message: \"%1\")").arg(QString(500, u'x'));
    }

    void boundsMemoryByTheAnswerLimit()
    {
        QFETCH(int, status);
        QFETCH(QString, expected);
        // A 64 MiB limit stands in for 256 MiB, a quarter of the size.
        constexpr qint64 limit = qint64(64) << 20;
        // Worked: 600,000,000 × 64 MiB / 256 MiB = 150,000,000 bytes declared and streamed.
        StreamingPeer peer(status, qint64(600'000'000) * limit / (qint64(256) << 20));
        // The address space may grow by the limit plus 64 MiB, here 128 MiB.
        const ProbeRun run = runProbe(peer.baseUrl(), limit, (limit >> 20) + 64, {QStringLiteral("fetchChanges")});
        QVERIFY2(run.exitStatus == QProcess::NormalExit && run.exitCode == 0, run.errors.constData());
        QCOMPARE(run.lines.value(0), expected);
        // Reads the number after "peak " from the second line.
        const qint64 peakKiB = run.lines.value(1).section(u' ', 1).toLongLong();
        // The bound is 65536 KiB for the limit plus 65536 KiB, that is 131072 KiB.
        QVERIFY2(peakKiB > 0 && peakKiB < (limit >> 10) + 64 * 1024, qPrintable(run.lines.value(1)));
    }

    void setsOnlyTheHeadersItNeeds()
    {
        auto client = api();
        awaitTask(client.sendCode(email));
        const auto sendCode = onlyRequest();
        // sendCode carries no Authorization header.
        QVERIFY(!sendCode.header("Authorization"));
        QCOMPARE(sendCode.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(sendCode.header("X-Device-Id"), QByteArray("9b2c6f0e-4b1a-4c55-8f7e-1d2a3b4c5d6e"));
        // Parsing both sides and dumping them compares the JSON content, not the key order or
        // spacing of the raw body.
        QCOMPARE(json::parse(sendCode.body.toStdString()).dump(), (json{{"email", email.toStdString()}, {"type", "sign-in"}}).dump());

        // Clears the log so onlyRequest sees only the next request.
        service->clearRequests();
        const QString token = service->createSession(email);
        awaitTask(client.fetchKeys(token));
        const auto fetchKeys = onlyRequest();
        QCOMPARE(fetchKeys.method, QByteArray("GET"));
        QCOMPARE(fetchKeys.header("Authorization"), "Bearer " + token.toLatin1());
        // A GET has neither a Content-Type nor a body.
        QVERIFY(!fetchKeys.header("Content-Type"));
        QVERIFY(fetchKeys.body.isEmpty());

        service->clearRequests();
        // An empty token still sends the header, with "Bearer" alone after trimming; value_or
        // makes a missing header fail the comparison.
        QCOMPARE(outcome(client, QStringLiteral("deleteAccount"), QString()), QStringLiteral("unauthorized"));
        QCOMPARE(onlyRequest().header("Authorization").value_or("missing").trimmed(), QByteArray("Bearer"));
    }

    void writesTheUploadBody()
    {
        auto client = api();
        const QString token = service->createSession(email);
        const auto day = upload(entryKeyA, 0, QStringLiteral("ab/cd+ef=="));
        awaitTask(client.uploadEntry(day, token));
        const auto request = onlyRequest();
        QCOMPARE(request.method, QByteArray("PUT"));
        // The entry key is the last path segment.
        QCOMPARE(request.path, QStringLiteral("/v1/sync/entries/") + entryKeyA);
        // The raw body must hold "\/": parsing alone would hide whether the slash was escaped.
        QVERIFY(request.body.contains(R"("ab\/cd+ef==")")); // slashes escaped as the service's writer does
        QCOMPARE(json::parse(request.body.toStdString()).dump(),
                 (json{{"operationId", day.operationId.toString(QUuid::WithoutBraces).toStdString()},
                       {"baseRevision", 0},
                       {"formatVersion", 2},
                       {"nonce", "bm9uY2Vub25jZQ=="},
                       {"ciphertext", "ab/cd+ef=="}})
                     .dump());
    }

    // Text that is not Base64 still goes out as the JSON string of that text.
    void writesAnyCiphertextAsJsonText_data()
    {
        QTest::addColumn<QString>("ciphertext");
        QTest::newRow("quote and backslash") << QStringLiteral("a\"b\\c/d");
        QTest::newRow("control character") << QStringLiteral("a\nb\u0001");
        QTest::newRow("beyond ASCII") << QStringLiteral("\u00e9t\u00e9/\U0001F600");
        QTest::newRow("empty") << QString();
    }

    void writesAnyCiphertextAsJsonText()
    {
        QFETCH(QString, ciphertext);
        auto client = api();
        const QString token = service->createSession(email);
        awaitTask(client.uploadEntry(upload(entryKeyA, 0, ciphertext), token));
        const QByteArray body = onlyRequest().body;
        QCOMPARE(QString::fromStdString(json::parse(body.toStdString()).at("ciphertext").get<std::string>()), ciphertext);
        // Every "/" in the body must be the escaped form: "a\"b\\c/d" gives one "/" and one "\/",
        // so the counts match.
        QCOMPARE(body.count('/'), body.count("\\/"));
    }

    void resolvesPathsAgainstTheBaseURL_data()
    {
        QTest::addColumn<QString>("basePath");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("path");

        // With a trailing slash the base path stays: "/sync/" plus "v1/account".
        QTest::newRow("base ending in /") << "/sync/" << "deleteAccount" << "/sync/v1/account";
        // Without it, the last segment "sync" is dropped, as in relative URL resolution.
        QTest::newRow("base without trailing /") << "/sync" << "deleteAccount" << "/v1/account";
        QTest::newRow("root") << "/" << "sendCode" << "/api/auth/email-otp/send-verification-otp";
        QTest::newRow("nested base") << "/a/b/" << "fetchChanges" << "/a/b/v1/sync/changes";
    }

    void resolvesPathsAgainstTheBaseURL()
    {
        QFETCH(QString, basePath);
        QFETCH(QString, operation);
        QFETCH(QString, path);
        QUrl base = service->baseUrl();
        base.setPath(basePath);
        // The canned page lets fetchChanges succeed; the other operations' results are ignored,
        // and only the path is compared.
        service->answerNext(200, R"({"changes":[],"cursor":0,"hasMore":false})");
        HTTPSyncAPI client(base, deviceId, HTTPSyncAPI::defaultSession());
        outcome(client, operation);
        QCOMPARE(onlyRequest().path, path);
    }

    void writesTheCursorInDecimal_data()
    {
        QTest::addColumn<qint64>("cursor");
        QTest::addColumn<QString>("query");
        QTest::newRow("0") << qint64(0) << "cursor=0";
        QTest::newRow("57") << qint64(57) << "cursor=57";
        // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so this row fails if
        // the cursor passes through floating point.
        QTest::newRow("large") << qint64(9007199254740993) << "cursor=9007199254740993";
    }

    void writesTheCursorInDecimal()
    {
        QFETCH(qint64, cursor);
        QFETCH(QString, query);
        auto client = api();
        awaitTask(client.fetchChanges(cursor, service->createSession(email)));
        QCOMPARE(onlyRequest().query, query);
    }

    // A request ends as a time-out when no data arrives for the idle time, and in any case
    // at the operation's limit, however slowly data keeps coming.
    void timesOut_data()
    {
        QTest::addColumn<QByteArray>("head");    // written at once
        QTest::addColumn<QByteArray>("trickle"); // then one byte every 100 ms
        const QByteArray headers = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
        // With nothing written, the one-second idle time ends the request.
        QTest::newRow("no answer") << QByteArray() << QByteArray();
        QTest::newRow("headers begun, then nothing") << QByteArray("HTTP/1.1 200 OK\r\nContent-") << QByteArray();
        // The 40 header bytes, one every 100 ms, take 4 seconds; each byte resets the idle time,
        // so only the 2.5-second operation limit ends the request.
        QTest::newRow("headers trickle") << QByteArray() << headers;
        // The 100 body bytes would take 10 seconds, again past the operation limit.
        QTest::newRow("body trickles") << headers << QByteArray(100, ' ');
    }

    void timesOut()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, trickle);
        QTcpServer peer;
        QVERIFY(peer.listen(QHostAddress::LocalHost));
        // The timer is started only once a connection arrives, and it writes one byte of the
        // trickle on each tick.
        QTimer dripping;
        connect(&peer, &QTcpServer::newConnection, &peer, [&] {
            QTcpSocket *socket = peer.nextPendingConnection();
            socket->write(head);
            // The socket is the context, so the drip stops if the socket goes away.
            connect(&dripping, &QTimer::timeout, socket, [&, socket] {
                if (!trickle.isEmpty()) {
                    socket->write(trickle.left(1));
                    trickle.remove(0, 1);
                }
            });
            dripping.start(100);
        });
        // The one-second timeout and the 2.5-second last argument are the idle time and the
        // operation limit that the rows rely on.
        HTTPSyncAPI client(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(peer.serverPort())), deviceId,
                           HTTPSyncAPI::defaultSession(), std::chrono::milliseconds(1000),
                           HTTPSyncAPI::defaultMaxAnswerBytes, std::chrono::milliseconds(2500));
        QCOMPARE(outcome(client, QStringLiteral("fetchChanges")),
                 QStringLiteral("transport(\"The backup server did not answer in time.\")"));
    }

    // Abandoning a client ends its request at once however slowly the peer answers, and
    // refuses what it is asked afterwards; the shared session goes on serving others.
    void abandonEndsTheRequestsInFlight()
    {
        TricklingPeer peer(100);
        // Past the limit a request that was not ended would be a transport error.
        HTTPSyncAPI client(peer.url(), deviceId, HTTPSyncAPI::defaultSession(), HTTPSyncAPI::defaultTimeout,
                           HTTPSyncAPI::defaultMaxAnswerBytes, std::chrono::milliseconds(5000));
        // The task starts the request now but is not awaited yet.
        QCoro::Task<ChangesPage> waiting = client.fetchChanges(0, QStringLiteral("t"));
        // QTRY_VERIFY spins the event loop until more than 10 bytes were written, so the request
        // is under way.
        QTRY_VERIFY(peer.written() > 10);
        client.abandon();
        // abandon() alone does not complete the task; the error shows up once the task is awaited.
        QVERIFY(!waiting.isReady());
        QString ended;
        try {
            awaitTask(std::move(waiting));
        } catch (const RequestAbandoned &) {
            ended = QStringLiteral("abandoned");
        } catch (const SyncAPIError &error) {
            ended = error.description();
        }
        QCOMPARE(ended, QStringLiteral("abandoned"));
        // A call made after abandon() is refused as abandoned too.
        QCOMPARE(outcome(client, QStringLiteral("fetchKeys")), QStringLiteral("abandoned"));
        // One connection: the refused fetchKeys never reached the peer.
        QCOMPARE(peer.connections, 1);
        // A second client on the same default session still works.
        HTTPSyncAPI other = api();
        QCOMPARE(outcome(other, QStringLiteral("fetchChanges"), service->createSession(email)),
                 QStringLiteral("page(0, 0, last)"));
    }

    void reportsAnUnreachableServiceAsTransport()
    {
        const QUrl base = service->baseUrl();
        // Destroying the service frees its port; cleanup's reset then finds nothing to destroy.
        service.reset(); // nothing listens on the port any more
        HTTPSyncAPI client(base, deviceId, HTTPSyncAPI::defaultSession());
        try {
            awaitTask(client.sendCode(email));
            QFAIL("a request to a closed port succeeded");
        } catch (const SyncAPIError &error) {
            // Only the case is compared, not the transport text.
            QCOMPARE(error.errorCase(), SyncAPIError::Case::transport);
        }
    }

    void refusesUnsafeRequestsBeforeSending_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("expected");

        QTest::newRow("http to another host") << "http://example.com/" << "sendCode" << "" << "insecureURL";
        QTest::newRow("http to a private address") << "http://10.0.0.1:8080/" << "fetchKeys" << "t" << "insecureURL";
        // A host name that merely begins with "localhost" does not count as loopback.
        QTest::newRow("http to a lookalike host") << "http://localhost.example.com/" << "fetchKeys" << "t"
                                                  << "insecureURL";
        QTest::newRow("other scheme") << "ftp://127.0.0.1/" << "fetchKeys" << "t" << "insecureURL";
        QTest::newRow("no scheme") << "sync.example.com/" << "fetchKeys" << "t" << "insecureURL";
        // A token with CR LF is refused as unauthorized before sending, so it cannot add a header
        // line to the request.
        QTest::newRow("token with a line break") << "http://127.0.0.1:1/" << "fetchKeys" << "t\r\nX-Evil: 1"
                                                 << "unauthorized";
    }

    void refusesUnsafeRequestsBeforeSending()
    {
        QFETCH(QString, base);
        QFETCH(QString, operation);
        QFETCH(QString, token);
        QFETCH(QString, expected);
        CountingSession session;
        HTTPSyncAPI client(QUrl(base), deviceId, &session);
        QCOMPARE(outcome(client, operation, token), expected);
        // No request object was made, so nothing was sent.
        QCOMPARE(session.created, 0);
    }

    void refusesAnEntryKeyThatIsNotADayKey_data()
    {
        QTest::addColumn<QString>("entryKey");
        QTest::newRow("path segments") << QStringLiteral("../../account");
        QTest::newRow("upper case") << QString(64, u'A');
        QTest::newRow("too short") << QString(63, u'a');
        // The right length, 60 + 4 = 64, but a "?" among the characters.
        QTest::newRow("query") << QString(60, u'a') + QStringLiteral("?x=1");
    }

    void refusesAnEntryKeyThatIsNotADayKey()
    {
        QFETCH(QString, entryKey);
        auto client = api();
        try {
            awaitTask(client.uploadEntry(upload(entryKey, 0), QStringLiteral("token")));
            QFAIL("a malformed entry key was sent");
        } catch (const SyncAPIError &error) {
            // A malformed entry key is reported as invalidResponse.
            QCOMPARE(error, SyncAPIError::invalidResponse());
        }
        // The service saw no request, so the key was checked before sending.
        QVERIFY(service->requests().isEmpty());
    }

    void allowsOnlyHttpsOrLoopbackHttp_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("https") << "https://sync.example.com/" << true;
        QTest::newRow("http localhost") << "http://localhost:8080/" << true;
        QTest::newRow("http 127.0.0.1") << "http://127.0.0.1:8080/" << true;
        QTest::newRow("http 127.8.9.10") << "http://127.8.9.10/" << true;
        QTest::newRow("http ::1") << "http://[::1]:8080/" << true;
        QTest::newRow("http public host") << "http://sync.example.com/" << false;
        QTest::newRow("http 128.0.0.1") << "http://128.0.0.1/" << false;
        QTest::newRow("ws") << "ws://127.0.0.1/" << false;
        // An empty URL is refused.
        QTest::newRow("empty") << "" << false;
    }

    void allowsOnlyHttpsOrLoopbackHttp()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        QCOMPARE(HTTPSyncAPI::isAllowedURL(QUrl(url)), allowed);
    }

    void followsTheServiceSwitches_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("expected");
        QTest::newRow("429") << int(TestSyncService::Fault::rateLimited) << "rateLimited";
        QTest::newRow("500") << int(TestSyncService::Fault::serverError)
                             << "server(status: 500, message: \"Internal Server Error\")";
        QTest::newRow("not JSON") << int(TestSyncService::Fault::notJSON) << "invalidResponse";
    }

    void followsTheServiceSwitches()
    {
        QFETCH(int, fault);
        QFETCH(QString, expected);
        auto client = api();
        const QString token = service->createSession(email);
        // Only one request under /v1/sync/ fails: the third call, on the same path, succeeds.
        service->setFault(TestSyncService::Fault(fault), 1, QStringLiteral("/v1/sync/"));
        QCOMPARE(outcome(client, QStringLiteral("fetchKeys"), token), QStringLiteral("absent")); // other paths unaffected
        QCOMPARE(outcome(client, QStringLiteral("fetchChanges"), token), expected);
        QCOMPARE(outcome(client, QStringLiteral("fetchChanges"), token), QStringLiteral("page(0, 0, last)"));
    }

    void keepsNoCookies()
    {
        // The first answer sets a cookie, which the second request must not send back.
        service->answerNext(200, "{}", {{"Set-Cookie", "session=abc; Path=/"}});
        auto client = api();
        awaitTask(client.sendCode(email));
        awaitTask(client.sendCode(email));
        const auto requests = service->requests();
        QCOMPARE(requests.size(), 2);
        QVERIFY(!requests[1].header("Cookie"));
    }

    void sharesOneDefaultSession()
    {
        // Each call returns the same session object.
        QCOMPARE(HTTPSyncAPI::defaultSession(), HTTPSyncAPI::defaultSession());
        // The default session has no cache.
        QVERIFY(HTTPSyncAPI::defaultSession()->cache() == nullptr);
    }
};

// QTEST_GUILESS_MAIN needs no GUI, only a QCoreApplication and its event loop, which the network
// tests rely on.
QTEST_GUILESS_MAIN(TestHTTPSyncAPI)
#include "tst_httpsyncapi.moc"
