#pragma once

#include "SecretStore.h"
#include "SerialWorker.h"

#include <QHash>
#include <memory>
#include <mutex>

// Wraps another store and remembers, for its whole life, what it read, wrote and
// deleted, absences included. One lock is held across each call to the wrapped store,
// so that store is reached by one caller at a time.
// The asynchronous operations run on a thread of the store's own, in the order they
// were asked for; only a remembered secret is answered at once, and only when no earlier
// call is pending and the lock is free, so the caller never waits on the lock or on the
// wrapped store.
class CachingSecretStore final : public SecretStore {
public:
    explicit CachingSecretStore(std::unique_ptr<SecretStore> base);

    std::optional<QByteArray> read(const QString &account) override;
    void write(const QByteArray &secret, const QString &account) override;
    void remove(const QString &account) override;
    void checkWritable() override;

    QCoro::Task<std::optional<QByteArray>> readAsync(QString account) override;
    QCoro::Task<void> writeAsync(QByteArray secret, QString account) override;
    QCoro::Task<void> removeAsync(QString account) override;
    QCoro::Task<void> checkWritableAsync() override;

private:
    // Shared with calls still running on the worker's thread when the store goes.
    struct State {
        std::unique_ptr<SecretStore> base;
        std::mutex lock;
        // No entry: not looked at yet; an empty optional: known to be absent.
        QHash<QString, std::optional<QByteArray>> cache;

        std::optional<QByteArray> read(const QString &account);
        void write(const QByteArray &secret, const QString &account);
        void remove(const QString &account);
        void checkWritable();
    };
    std::shared_ptr<State> m_state;
    SerialWorker m_worker;
};
