#pragma once

#include "TestSyncService.h"
#include "crypto/SecretStore.h"
#include "crypto/SymmetricKey.h"
#include "journal/JournalStore.h"
#include "sync/SyncEngine.h"

// Gives an installation the service's account as an unlocked backup keeps it: the
// account row, the account key and a fresh session token.
inline SyncAccount joinAccount(JournalStore &store, SecretStore &secrets, TestSyncService &service,
                               const QString &email, const SymmetricKey &accountKey, Instant enabledAt,
                               const QString &serverUrl = {})
{
    SyncAccount account;
    account.serverUrl = serverUrl.isEmpty() ? SyncEngine::serverURLText(service.baseUrl()) : serverUrl;
    account.userId = *service.userId(email);
    account.email = email;
    account.keyVersion = 1;
    account.enabledAt = enabledAt;
    store.saveSyncAccount(account);
    secrets.write(accountKey.bytes(), SyncEngine::accountKeyName(account.userId));
    secrets.write(service.createSession(email).toUtf8(), SyncEngine::sessionTokenName(account.userId));
    return account;
}
