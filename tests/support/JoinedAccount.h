#pragma once

#include "TestSyncService.h"
#include "crypto/SecretStore.h"
#include "crypto/SymmetricKey.h"
#include "journal/JournalStore.h"
#include "sync/SyncEngine.h"

// Gives an installation the service's account as an unlocked backup keeps it: the
// account row, the account key and a fresh session token.
// The account as the service told it: its address, user id and a session token.
inline SyncAccount joinAccount(JournalStore &store, SecretStore &secrets, const QString &serverUrl,
                               const QString &userId, const QString &email, const QString &token,
                               const SymmetricKey &accountKey, Instant enabledAt)
{
    SyncAccount account;
    account.serverUrl = serverUrl;
    account.userId = userId;
    account.email = email;
    account.keyVersion = 1;
    account.enabledAt = enabledAt;
    store.saveSyncAccount(account);
    secrets.write(accountKey.bytes(), SyncEngine::accountKeyName(account.userId));
    secrets.write(token.toUtf8(), SyncEngine::sessionTokenName(account.userId));
    return account;
}

inline SyncAccount joinAccount(JournalStore &store, SecretStore &secrets, TestSyncService &service,
                               const QString &email, const SymmetricKey &accountKey, Instant enabledAt,
                               const QString &serverUrl = {})
{
    const QString url = serverUrl.isEmpty() ? SyncEngine::serverURLText(service.baseUrl()) : serverUrl;
    const QString userId = *service.userId(email);
    return joinAccount(store, secrets, url, userId, email, service.createSession(email), accountKey, enabledAt);
}
