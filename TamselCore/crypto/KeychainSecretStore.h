#pragma once

#include "KeychainError.h"
#include "SecretStore.h"

// Secrets as items of the Secret Service (the desktop keychain), reached through its
// synchronous API. Every item carries the application's schema, the account name and
// the service. Nothing is ever written to a file: when no Secret Service answers, every
// call fails with KeychainError.
class KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(QString service);

    const QString &service() const { return m_service; }

    std::optional<QByteArray> read(const QString &account) override;
    void write(const QByteArray &secret, const QString &account) override;
    void remove(const QString &account) override;

private:
    QString m_service;
};
