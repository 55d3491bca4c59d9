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
};
