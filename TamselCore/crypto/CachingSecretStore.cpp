#include "CachingSecretStore.h"

CachingSecretStore::CachingSecretStore(std::unique_ptr<SecretStore> base) : m_base(std::move(base))
{
}

std::optional<QByteArray> CachingSecretStore::read(const QString &account)
{
    std::lock_guard guard(m_lock);
    const auto it = m_cache.constFind(account);
    if (it != m_cache.constEnd())
        return *it;
    // A failed read throws here and caches nothing, so the next read asks again.
    auto value = m_base->read(account);
    m_cache.insert(account, value);
    return value;
}

void CachingSecretStore::write(const QByteArray &secret, const QString &account)
{
    std::lock_guard guard(m_lock);
    m_base->write(secret, account);
    m_cache.insert(account, secret);
}

void CachingSecretStore::remove(const QString &account)
{
    std::lock_guard guard(m_lock);
    m_base->remove(account);
    m_cache.insert(account, std::nullopt);
}

void CachingSecretStore::checkWritable()
{
    std::lock_guard guard(m_lock);
    m_base->checkWritable();
}
