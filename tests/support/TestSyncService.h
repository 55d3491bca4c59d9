#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QHttpServer;
class QHttpServerRequest;
class QHttpServerResponder;

// An in-memory sync service on 127.0.0.1 for tests and manual runs. It speaks the
// protocol that HTTPSyncAPI expects: one-time codes, sign-in with "set-auth-token",
// bearer tokens, the versioned key record, per-day uploads with revisions, the change
// feed and account deletion. Switches let a test make it misbehave.
class TestSyncService final : public QObject {
    Q_OBJECT

public:
    // Misbehaviour that replaces the normal answer.
    enum class Fault {
        none,
        rateLimited, // 429
        serverError, // 500 with a short text body
        notJSON,     // 200 with a body that is not JSON
        stall,       // never answers
        // Spoil feed pages; any other request gets its normal answer:
        cursorStuck,        // "more" with the cursor that was sent
        cursorRewound,      // "more" with the cursor back at 0
        unreadableRevision, // the page's first revision with a damaged ciphertext
        requestTimeout,     // 408 with a short text body
    };

    // One request as it arrived.
    struct Request {
        QByteArray method;
        QString path; // without the query
        QString query;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;

        // Header names match without regard to letter case.
        std::optional<QByteArray> header(const QByteArray &name) const;
    };

    // One stored revision of a day, as the feed reports it.
    struct Revision {
        QString entryKey;
        qint64 revision = 0;
        qint64 changeId = 0;
        qint64 formatVersion = 0;
        QString nonce;
        QString ciphertext;
        QString deviceId;
        QString operationId;
    };

    // Listens on 127.0.0.1 at port (0: any free port).
    explicit TestSyncService(quint16 port = 0, QObject *parent = nullptr);
    ~TestSyncService() override;

    quint16 port() const { return m_port; }
    // "http://127.0.0.1:<port>/"
    QUrl baseUrl() const;

    // --- mail ---
    // The code last sent to the address and not yet used.
    std::optional<QString> lastCode(const QString &email) const;

    // --- accounts ---
    // Signs in as the code exchange would (creating the account when new) and returns
    // the new session token.
    QString createSession(const QString &email);
    std::optional<QString> userId(const QString &email) const;
    bool hasAccount(const QString &email) const;
    // Later requests with the address's tokens are answered 401.
    void revokeTokens(const QString &email);
    // Version of the key record; absent when there is none.
    std::optional<qint64> keyVersion(const QString &email) const;
    // The current revision of every day of the account, by entry key.
    std::map<QString, Revision> entries(const QString &email) const;

    // --- switches ---
    // Answers the next `times` requests (every one when negative) whose path starts with
    // pathPrefix (every path when empty) with the fault; none turns faults off.
    void setFault(Fault fault, int times = -1, const QString &pathPrefix = {});
    // Drops the connections of the requests that stalled, as a failing network would.
    void dropStalled();
    // Queues a fixed answer for the next request, before any fault or normal handling.
    void answerNext(int status, const QByteArray &body = {}, const QList<QPair<QByteArray, QByteArray>> &headers = {});
    // Most changes in one feed page.
    void setPageSize(int size) { m_pageSize = size; }
    // Most days an account may hold; an upload of a further day is answered 507.
    void setEntryQuota(std::optional<int> quota) { m_entryQuota = quota; }
    // Keeps a copy of every account as it stands; restoreCopy() puts the copy back, as a
    // service restored from an older backup would be (its feed positions start lower
    // again). Sessions stay valid.
    void keepCopy() { m_copy = m_accounts; }
    void restoreCopy() { m_accounts = m_copy; }

    // --- inspection ---
    QList<Request> requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }

signals:
    // A one-time code was "mailed".
    void codeSent(const QString &email, const QString &code);
    // A request was answered or stalled.
    void requestHandled();

private:
    struct Keys {
        qint64 version = 0;
        QByteArray passphraseEnvelope; // JSON text as uploaded
        QByteArray recoveryEnvelope;
    };
    struct Account {
        QString userId;
        QString email;
        std::optional<Keys> keys;
        std::map<QString, Revision> entries;
        qint64 lastChangeId = 0;
    };
    struct Answer {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
    };
    struct FaultRule {
        Fault fault = Fault::none;
        int remaining = -1;
        QString pathPrefix;
    };

    void handle(const QHttpServerRequest &request, QHttpServerResponder &&responder);
    std::optional<Fault> takeFault(const QString &path);
    Answer route(const Request &request);
    // The normal feed page, spoiled by the fault.
    Answer spoiledFeedPage(const Request &request, Fault fault);
    Answer sendCode(const Request &request);
    Answer signIn(const Request &request);
    Answer fetchKeys(Account &account);
    Answer putKeys(Account &account, const Request &request);
    Answer fetchChanges(Account &account, const Request &request);
    Answer uploadEntry(Account &account, const Request &request, const QString &entryKey);
    Answer deleteAccount(Account &account);
    Account *authorizedAccount(const Request &request);
    Account &accountFor(const QString &email);
    QString newSession(Account &account);

    std::unique_ptr<QHttpServer> m_server;
    quint16 m_port = 0;
    std::map<QString, Account> m_accounts; // by lower-cased address
    std::map<QString, Account> m_copy;
    QHash<QString, QString> m_codes;       // address -> pending code
    QHash<QString, QString> m_tokens;      // token -> lower-cased address
    std::deque<Answer> m_scripted;
    FaultRule m_fault;
    int m_pageSize = 50;
    std::optional<int> m_entryQuota;
    QList<Request> m_requests;
    std::vector<std::unique_ptr<QHttpServerResponder>> m_stalled;

    // --- answers lost after a request was carried out ---
public:
    // The next `times` key-record uploads are stored as usual, but their answer is
    // replaced by `status`, or lost with the connection when status is 0.
    void loseKeysAnswer(int status = 0, int times = 1);
    // The same for the next `times` successful requests of the method to the path.
    void loseAnswer(const QByteArray &method, const QString &path, int status = 0, int times = 1);

private:
    // Replaces the answer to a stored key record while the switch is on; true when the
    // connection was dropped instead, so nothing is left to answer.
    bool loseStoredKeysAnswer(const Request &request, Answer &answer, QHttpServerResponder &responder);
    QByteArray m_lostMethod;
    QString m_lostPath;
    int m_lostKeysStatus = 0;
    int m_lostKeysAnswers = 0;
};
