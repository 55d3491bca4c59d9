/*
 * Keeps each account's secret in a hash guarded by one mutex. Reading an unknown account gives an
 * empty optional.
 */
#include "InMemorySecretStore.h"

std::optional<QByteArray> InMemorySecretStore::read(const QString &account)
{
    std::lock_guard guard(m_lock);
    const auto it = m_values.constFind(account);
    if (it == m_values.constEnd())
        return std::nullopt;
    return *it;
}

void InMemorySecretStore::write(const QByteArray &secret, const QString &account)
{
    std::lock_guard guard(m_lock);
    // insert replaces any earlier secret of the account.
    m_values.insert(account, secret);
}

void InMemorySecretStore::remove(const QString &account)
{
    std::lock_guard guard(m_lock);
    m_values.remove(account);
}
