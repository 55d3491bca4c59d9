#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <optional>

// A small named secret (the account key, the session token) kept outside the database.
// Account names are case-sensitive. Implementations may be called from any thread.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The secret, or nothing when the account has none.
    virtual std::optional<QByteArray> read(const QString &account) = 0;
    // Replaces the account's secret, or adds it.
    virtual void write(const QByteArray &secret, const QString &account) = 0;
    // Removes the account's secret; an account without one is fine.
    virtual void remove(const QString &account) = 0;
    // Throws when the store could not take a new secret now, without changing anything
    // or asking the user anything. A store that is always there has nothing to check.
    virtual void checkWritable() {}

    // The same operations for the window's thread, which must never wait on them. These
    // run the ones above at once, as a store that always answers at once can; a store
    // that may wait (on the desktop's keyring, on its unlock prompt) does them elsewhere.
    virtual QCoro::Task<std::optional<QByteArray>> readAsync(QString account) { co_return read(account); }
    virtual QCoro::Task<void> writeAsync(QByteArray secret, QString account) { co_return write(secret, account); }
    virtual QCoro::Task<void> removeAsync(QString account) { co_return remove(account); }
    virtual QCoro::Task<void> checkWritableAsync() { co_return checkWritable(); }
};
