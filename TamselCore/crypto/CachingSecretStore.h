#pragma once

#include "SecretStore.h"

#include <QHash>
#include <memory>
#include <mutex>

// Wraps another store and remembers, for its whole life, what it read, wrote and
// deleted, absences included. One lock is held across each call to the wrapped store,
// so that store is reached by one caller at a time.
class CachingSecretStore final : public SecretStore {
public:
    explicit CachingSecretStore(std::unique_ptr<SecretStore> base);

    std::optional<QByteArray> read(const QString &account) override;
    void write(const QByteArray &secret, const QString &account) override;
    void remove(const QString &account) override;
    void checkWritable() override;

private:
    std::unique_ptr<SecretStore> m_base;
    std::mutex m_lock;
    // No entry: not looked at yet; an empty optional: known to be absent.
    QHash<QString, std::optional<QByteArray>> m_cache;
};
