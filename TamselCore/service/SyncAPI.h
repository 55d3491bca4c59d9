#pragma once

#include "service/SyncAPIError.h"
#include "service/SyncWireTypes.h"

#include <QCoroTask>
#include <exception>

// How an operation ends when its client was abandoned: nobody waits for its answer any
// more, so it is not a failure to report.
class RequestAbandoned final : public std::exception {
public:
    const char *what() const noexcept override
    {
        return "The request was stopped: backup was turned off or another account set up.";
    }
};

// The sync service as the sync engine sees it. Every operation is awaited without
// blocking; failures are SyncAPIError, except that a request body that cannot be written
// as JSON fails with the JSON writer's own error. Nothing is retried.
class SyncAPI {
public:
    virtual ~SyncAPI() = default;

    // Asks the service to mail a one-time sign-in code to the address.
    virtual QCoro::Task<void> sendCode(QString email) = 0;
    // Exchanges the address and the code for a session; invalidCode when refused.
    virtual QCoro::Task<AuthSession> signIn(QString email, QString code) = 0;
    // The account's key record, absent when it has none yet.
    virtual QCoro::Task<std::optional<KeyEnvelopes>> fetchKeys(QString token) = 0;
    // Stores both envelopes when the record's version is expectedVersion (0: none yet);
    // returns the new version, or fails with keyVersionConflict.
    virtual QCoro::Task<qint64> putKeys(KeyEnvelope passphraseEnvelope, KeyEnvelope recoveryEnvelope,
                                        qint64 expectedVersion, QString token) = 0;
    // The page of the change feed that follows cursor.
    virtual QCoro::Task<ChangesPage> fetchChanges(qint64 cursor, QString token) = 0;
    // Uploads one encrypted day; storageFull when the account has no room.
    virtual QCoro::Task<UploadResult> uploadEntry(EntryUpload upload, QString token) = 0;
    // Deletes the account with its key record and every uploaded day.
    virtual QCoro::Task<void> deleteAccount(QString token) = 0;

    // Ends this client's operations in flight and refuses new ones: each fails with
    // RequestAbandoned, soon and from the event loop, never inside this call. A client
    // that sends nothing has nothing to end.
    virtual void abandon() {}
};
