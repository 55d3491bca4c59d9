#pragma once

#include "crypto/SecretStore.h"
#include "writing/Scheduler.h"

#include <QCoroTask>
#include <functional>
#include <memory>

// The sync engine's way to its secret store from the window's thread. Each call is
// awaited without blocking that thread, and fails with KeychainError noAnswer when the
// store has not answered within waitSeconds (on the scheduler's clock). While a call
// that ran out of time has not answered yet, the next ones fail at once: the keyring
// hangs, and they would only queue up behind it.
class KeyringCalls {
public:
    static constexpr double waitSeconds = 15;

    KeyringCalls(std::shared_ptr<SecretStore> store, std::shared_ptr<Scheduler> scheduler);
    ~KeyringCalls();
    KeyringCalls(const KeyringCalls &) = delete;
    KeyringCalls &operator=(const KeyringCalls &) = delete;

    // Each throws the store's error, or KeychainError noAnswer. A call whose owner was
    // destroyed while it waited throws SyncSetupError notSignedIn, so the caller's
    // coroutine touches nothing of its owner after it.
    QCoro::Task<std::optional<QByteArray>> read(QString account);
    QCoro::Task<void> write(QByteArray secret, QString account);
    QCoro::Task<void> remove(QString account);
    QCoro::Task<void> checkWritable();

    // Calls that ran out of time and have not answered yet.
    int overdue() const;
    // Told (on the window's thread) when the last call that ran out of time answers after
    // all: what gave up on the keyring may be tried again. Never told once this is gone.
    void setLateAnswerHandler(std::function<void()> handler) { *m_lateAnswer = std::move(handler); }

private:
    using Call = std::function<QCoro::Task<std::optional<QByteArray>>()>;
    // Makes the call at once (before any suspension) and awaits it within the bound.
    QCoro::Task<std::optional<QByteArray>> bounded(const Call &call);

    std::shared_ptr<SecretStore> m_store;
    std::shared_ptr<Scheduler> m_scheduler;
    // Shared with the calls that outlive this object.
    std::shared_ptr<int> m_overdue = std::make_shared<int>(0);
    std::shared_ptr<bool> m_ownerGone = std::make_shared<bool>(false);
    std::shared_ptr<std::function<void()>> m_lateAnswer = std::make_shared<std::function<void()>>();
};
