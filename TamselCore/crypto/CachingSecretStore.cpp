#include "CachingSecretStore.h"

#include <QCoroFuture>

CachingSecretStore::CachingSecretStore(std::unique_ptr<SecretStore> base) : m_state(std::make_shared<State>())
{
    m_state->base = std::move(base);
}

std::optional<QByteArray> CachingSecretStore::State::read(const QString &account)
{
    std::lock_guard guard(lock);
    const auto it = cache.constFind(account);
    if (it != cache.constEnd())
        return *it;
    // A failed read throws here and caches nothing, so the next read asks again.
    auto value = base->read(account);
    cache.insert(account, value);
    return value;
}

void CachingSecretStore::State::write(const QByteArray &secret, const QString &account)
{
    std::lock_guard guard(lock);
    base->write(secret, account);
    cache.insert(account, secret);
}

void CachingSecretStore::State::remove(const QString &account)
{
    std::lock_guard guard(lock);
    base->remove(account);
    cache.insert(account, std::nullopt);
}

void CachingSecretStore::State::checkWritable()
{
    std::lock_guard guard(lock);
    base->checkWritable();
}

std::optional<QByteArray> CachingSecretStore::read(const QString &account)
{
    return m_state->read(account);
}

void CachingSecretStore::write(const QByteArray &secret, const QString &account)
{
    m_state->write(secret, account);
}

void CachingSecretStore::remove(const QString &account)
{
    m_state->remove(account);
}

void CachingSecretStore::checkWritable()
{
    m_state->checkWritable();
}

// The worker's calls hold the state, not the store, which may be gone when they end.
// The futures are awaited from named locals: GCC 12 destroys some awaited temporaries twice.

QCoro::Task<std::optional<QByteArray>> CachingSecretStore::readAsync(QString account)
{
    // Answered here only when every call asked for before has ended, so that the answers
    // keep the order of the calls.
    if (m_worker.isIdle()) {
        std::unique_lock guard(m_state->lock, std::try_to_lock);
        if (guard.owns_lock()) {
            const auto it = m_state->cache.constFind(account);
            if (it != m_state->cache.constEnd())
                co_return *it;
        }
    }
    const QFuture<std::optional<QByteArray>> reading =
        m_worker.run<std::optional<QByteArray>>([state = m_state, account] { return state->read(account); });
    co_return co_await reading;
}

QCoro::Task<void> CachingSecretStore::writeAsync(QByteArray secret, QString account)
{
    const QFuture<void> writing =
        m_worker.run<void>([state = m_state, secret, account] { state->write(secret, account); });
    co_await writing;
}

QCoro::Task<void> CachingSecretStore::removeAsync(QString account)
{
    const QFuture<void> removing = m_worker.run<void>([state = m_state, account] { state->remove(account); });
    co_await removing;
}

QCoro::Task<void> CachingSecretStore::checkWritableAsync()
{
    const QFuture<void> checking = m_worker.run<void>([state = m_state] { state->checkWritable(); });
    co_await checking;
}
