#pragma once

#include "KeychainError.h"
#include "SecretStore.h"

#include <functional>

// Secrets as items of the Secret Service (the desktop keychain), reached through its
// synchronous API. Every item carries the application's schema, the account name and
// the service. Nothing is ever written to a file: when no Secret Service answers, every
// call fails with KeychainError, and an item that sits in a locked collection fails the
// same way (status itemLocked) rather than reading as absent. Every call may wait (on
// the bus, on an unlock prompt): the application reaches it only through a
// CachingSecretStore, whose asynchronous calls run on a thread of their own.
class KeychainSecretStore final : public SecretStore {
public:
    // What the desktop's keyring manager shows for an item; only the account name and the
    // service find it, so a label may change without losing the item.
    using Labels = std::function<QString(const QString &account)>;

    // Without labels an item is labelled with its account name.
    explicit KeychainSecretStore(QString service, Labels labels = {});

    const QString &service() const { return m_service; }

    std::optional<QByteArray> read(const QString &account) override;
    void write(const QByteArray &secret, const QString &account) override;
    void remove(const QString &account) override;
    // Fails with serviceNotAvailable or noDefaultKeyring without asking the user anything.
    void checkWritable() override;

private:
    QString m_service;
    Labels m_labels;
};
