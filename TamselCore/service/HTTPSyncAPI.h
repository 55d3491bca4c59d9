#pragma once

#include "service/SyncAPI.h"

#include <QPointer>
#include <QUrl>
#include <QUuid>
#include <chrono>
#include <memory>

class QNetworkAccessManager;

// The sync service over HTTP(S). Each operation is one request: the path resolved
// against the base URL (RFC 3986), the device identifier header, a bearer token where
// the operation needs one and a JSON body where it sends one.
//
// Refused before anything is sent: a URL that is neither https nor http to a loopback
// host (insecureURL), and an entry key that is not 64 lower-case hexadecimal digits
// (invalidResponse). Redirects are never followed, so the token stays with the service's
// host; a 3xx answer is a server error. A request is sent once, except a GET without a
// body whose connection closed before any byte of the answer: that one is sent once more,
// on a new connection. A body is read only as far as needed: an error's first 500 bytes,
// or up to maxAnswerBytes, past which the transfer is stopped and the answer is
// invalidResponse. An operation that receives nothing for `timeout`, or that is not done
// within `operationLimit`, fails as a transport error that says so.
class HTTPSyncAPI final : public SyncAPI {
public:
    // The longest a request may go without receiving data.
    static constexpr std::chrono::milliseconds defaultTimeout{30000};

    // One session for the whole program, made on first use and never released: it keeps
    // no cookies and no cache. It lives on the application's main thread, and requests
    // through it must be made from there.
    static QNetworkAccessManager *defaultSession();

    // The most bytes of an answer's body that are read; no valid answer comes near it.
    static const qint64 defaultMaxAnswerBytes;

    // The longest an operation may take, a second sending included: the largest valid
    // answer at 1 Mbit/s, plus the idle time-out for a slow start.
    static const std::chrono::milliseconds defaultOperationLimit;

    // Stores the values; nothing is checked and the service is not contacted.
    HTTPSyncAPI(QUrl baseURL, QUuid deviceId, QNetworkAccessManager *session,
                std::chrono::milliseconds timeout = defaultTimeout, qint64 maxAnswerBytes = defaultMaxAnswerBytes,
                std::chrono::milliseconds operationLimit = defaultOperationLimit);

    const QUrl &baseURL() const { return m_target.baseURL; }
    QUuid deviceId() const { return m_target.deviceId; }
    QNetworkAccessManager *session() const { return m_target.session; }

    // https, or http to localhost, 127.0.0.0/8 or ::1.
    static bool isAllowedURL(const QUrl &url);

    QCoro::Task<void> sendCode(QString email) override;
    QCoro::Task<AuthSession> signIn(QString email, QString code) override;
    QCoro::Task<std::optional<KeyEnvelopes>> fetchKeys(QString token) override;
    QCoro::Task<qint64> putKeys(KeyEnvelope passphraseEnvelope, KeyEnvelope recoveryEnvelope, qint64 expectedVersion,
                                QString token) override;
    QCoro::Task<ChangesPage> fetchChanges(qint64 cursor, QString token) override;
    QCoro::Task<UploadResult> uploadEntry(EntryUpload upload, QString token) override;
    QCoro::Task<void> deleteAccount(QString token) override;
    void abandon() override;

    // The client's requests in flight; shared by its copies and their operations.
    struct InFlight;

    // Everything a request needs, copied into each operation so that an operation in
    // flight does not depend on the client value staying alive.
    struct Target {
        QUrl baseURL;
        QUuid deviceId;
        QPointer<QNetworkAccessManager> session;
        std::chrono::milliseconds timeout;
        qint64 maxAnswerBytes;
        std::chrono::milliseconds operationLimit;
        std::shared_ptr<InFlight> inFlight;
    };

private:
    Target m_target;
};
