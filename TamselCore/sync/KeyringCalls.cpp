/*
 * Puts a deadline on each secret-store call and keeps the window's thread free while it waits.
 * bounded starts the call inside answer, a coroutine that runs on by itself. The answer and a
 * deadline job on the scheduler share a Wait, and whichever comes first settles it and resumes the
 * caller. A call that runs out of time is counted in a shared overdue counter until its answer
 * arrives. While that count is above zero, new calls fail at once. When a late answer brings the
 * count back to zero, the late-answer handler runs, unless the owner is gone.
 */
#include "sync/KeyringCalls.h"

#include "crypto/KeychainError.h"
#include "sync/SyncSetupError.h"

#include <coroutine>
#include <exception>
#include <utility>

namespace {

// One call's answer or its deadline, whichever comes first.
struct Wait {
    std::optional<QByteArray> value;
    std::exception_ptr error;
    bool settled = false;
    // Set by the deadline: the caller already has noAnswer, and answer must leave value and error
    // alone.
    bool late = false;
    std::coroutine_handle<> waiter;
    ScheduledJob deadline;

    void settle()
    {
        settled = true;
        // The waiter is cleared before it is resumed, so the handle is not kept once the coroutine
        // runs on.
        if (waiter)
            std::exchange(waiter, {}).resume();
    }
};

struct Settled {
    Wait &wait;
    // An answer that came before the first suspension settles the Wait at once, and the caller
    // never suspends.
    bool await_ready() const noexcept { return wait.settled; }
    void await_suspend(std::coroutine_handle<> coroutine) noexcept { wait.waiter = coroutine; }
    void await_resume() const noexcept {}
};

// Awaits the store's answer on its own, however long it takes.
QCoro::Task<void> answer(std::shared_ptr<Wait> wait, std::shared_ptr<int> overdue, std::shared_ptr<bool> ownerGone,
                         std::shared_ptr<std::function<void()>> lateAnswer, QCoro::Task<std::optional<QByteArray>> call)
{
    std::optional<QByteArray> value;
    std::exception_ptr error;
    try {
        // Errors are caught here so that they reach the waiting caller instead of ending this
        // detached coroutine.
        value = co_await std::move(call);
    } catch (...) {
        error = std::current_exception();
    }
    // The deadline won: the result is dropped, and only the overdue count moves. For example, with
    // two overdue calls, the first late answer leaves 1 and the second reaches 0 and tells the
    // handler.
    if (wait->late) {
        if (--*overdue == 0 && !*ownerGone && *lateAnswer)
            (*lateAnswer)();
        co_return;
    }
    // Cancels the deadline; if it fired anyway, its settled check makes it return.
    wait->deadline.cancel();
    wait->value = std::move(value);
    wait->error = error;
    wait->settle();
}

// Adapts calls without a result to bounded's type; the value is always nullopt.
QCoro::Task<std::optional<QByteArray>> noValue(QCoro::Task<void> call)
{
    co_await std::move(call);
    co_return std::nullopt;
}

} // namespace

KeyringCalls::KeyringCalls(std::shared_ptr<SecretStore> store, std::shared_ptr<Scheduler> scheduler)
    : m_store(std::move(store)), m_scheduler(std::move(scheduler))
{
}

KeyringCalls::~KeyringCalls()
{
    *m_ownerGone = true;
}

int KeyringCalls::overdue() const
{
    return *m_overdue;
}

QCoro::Task<std::optional<QByteArray>> KeyringCalls::bounded(const Call &call)
{
    // Fails fast while any timed-out call has not answered; it does not queue behind a hanging
    // keyring.
    if (*m_overdue > 0)
        throw KeychainError(KeychainError::noAnswer);
    // Copied into the frame, because the coroutine may resume after this object is destroyed.
    const std::shared_ptr<int> overdue = m_overdue;
    const std::shared_ptr<bool> ownerGone = m_ownerGone;
    auto wait = std::make_shared<Wait>();
    // Runs on by itself once this call has given up; it may also settle at once.
    QCoro::Task<void> answering = answer(wait, overdue, ownerGone, m_lateAnswer, call());
    if (!wait->settled) {
        // The job holds the Wait weakly, so a settled call's Wait is not kept alive by it.
        wait->deadline = m_scheduler->after(waitSeconds, [weak = std::weak_ptr<Wait>(wait), overdue] {
            const std::shared_ptr<Wait> wait = weak.lock();
            if (!wait || wait->settled)
                return;
            wait->late = true;
            // The count rises before settle resumes the caller, so a call made right after this
            // one already fails fast.
            ++*overdue;
            wait->error = std::make_exception_ptr(KeychainError(KeychainError::noAnswer));
            wait->settle();
        });
        co_await Settled{*wait};
        // The owner was destroyed while this call waited.
        if (*ownerGone)
            throw SyncSetupError::notSignedIn();
    }
    // Rethrows the store's own error, or noAnswer from the deadline.
    if (wait->error)
        std::rethrow_exception(wait->error);
    co_return std::move(wait->value);
}

// The calls are made before the first suspension, from the arguments as given.

QCoro::Task<std::optional<QByteArray>> KeyringCalls::read(QString account)
{
    QCoro::Task<std::optional<QByteArray>> reading =
        bounded([this, account] { return m_store->readAsync(account); });
    co_return co_await std::move(reading);
}

QCoro::Task<void> KeyringCalls::write(QByteArray secret, QString account)
{
    QCoro::Task<std::optional<QByteArray>> writing =
        bounded([this, secret, account] { return noValue(m_store->writeAsync(secret, account)); });
    co_await std::move(writing);
}

QCoro::Task<void> KeyringCalls::remove(QString account)
{
    QCoro::Task<std::optional<QByteArray>> removing =
        bounded([this, account] { return noValue(m_store->removeAsync(account)); });
    co_await std::move(removing);
}

QCoro::Task<void> KeyringCalls::checkWritable()
{
    QCoro::Task<std::optional<QByteArray>> checking = bounded([this] { return noValue(m_store->checkWritableAsync()); });
    co_await std::move(checking);
}
