#pragma once

#include <QByteArray>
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
};
