#pragma once

#include "SecretStore.h"

#include <QHash>
#include <mutex>

// Secrets in memory only, with the same contract as the keychain; never fails.
class InMemorySecretStore final : public SecretStore {
public:
    InMemorySecretStore() = default;

    std::optional<QByteArray> read(const QString &account) override;
    void write(const QByteArray &secret, const QString &account) override;
    void remove(const QString &account) override;

private:
    std::mutex m_lock;
    QHash<QString, QByteArray> m_values;
};
