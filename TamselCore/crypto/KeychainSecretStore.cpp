// glib's headers must come before any Qt header: Qt defines "signals" as a macro.
#include <libsecret/secret.h>

#include "KeychainSecretStore.h"

#include "BuildConfig.h"

namespace {

const SecretSchema *schema()
{
    static const SecretSchema value = {
        BuildConfig::appId,
        SECRET_SCHEMA_NONE,
        {
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

// Status of an item that exists but could not be read or deleted: its collection stayed
// locked (the unlock prompt was dismissed).
constexpr qint32 itemLockedStatus = -128;

// Throws the error's code; the message is dropped, it could name the item. Some domains
// use 0 for a generic failure, and a status of 0 would read as success.
[[noreturn]] void fail(GError *error)
{
    const qint32 code = error->code != 0 ? error->code : -1;
    g_error_free(error);
    throw KeychainError(code);
}

// Whether an item with these attributes exists, locked or not, without unlocking anything.
bool itemExists(const char *name, const char *service)
{
    GError *error = nullptr;
    GList *items = secret_password_search_sync(schema(), SECRET_SEARCH_NONE, nullptr, &error, "account", name,
                                               "service", service, nullptr);
    if (error) {
        g_list_free_full(items, g_object_unref);
        fail(error);
    }
    const bool found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    return found;
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service) : m_service(std::move(service))
{
}

std::optional<QByteArray> KeychainSecretStore::read(const QString &account)
{
    const QByteArray name = account.toUtf8();
    const QByteArray service = m_service.toUtf8();
    GError *error = nullptr;
    SecretValue *value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "account", name.constData(),
                                                            "service", service.constData(), nullptr);
    if (error) {
        if (value)
            secret_value_unref(value);
        fail(error);
    }
    if (!value) {
        // A lookup answers "nothing" also when the item's collection could not be
        // unlocked; that is a failure, which must not be remembered as an absence.
        if (itemExists(name.constData(), service.constData()))
            throw KeychainError(itemLockedStatus);
        return std::nullopt;
    }
    gsize length = 0;
    const gchar *data = secret_value_get(value, &length);
    QByteArray secret(data, static_cast<qsizetype>(length));
    secret_value_unref(value);
    return secret;
}

void KeychainSecretStore::write(const QByteArray &secret, const QString &account)
{
    const QByteArray name = account.toUtf8();
    const QByteArray service = m_service.toUtf8();
    SecretValue *value = secret_value_new(secret.constData(), secret.size(), "application/octet-stream");
    GError *error = nullptr;
    // Replaces the item with the same attributes in place, else adds one to the default collection.
    const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, name.constData(),
                                                              value, nullptr, &error, "account", name.constData(),
                                                              "service", service.constData(), nullptr);
    secret_value_unref(value);
    if (error)
        fail(error);
    if (!stored)
        throw KeychainError(-1);
}

void KeychainSecretStore::remove(const QString &account)
{
    const QByteArray name = account.toUtf8();
    const QByteArray service = m_service.toUtf8();
    GError *error = nullptr;
    // FALSE without an error means no item was deleted: there was none, or it sits in a
    // locked collection, which clearing does not see.
    secret_password_clear_sync(schema(), nullptr, &error, "account", name.constData(), "service", service.constData(),
                               nullptr);
    if (error)
        fail(error);
    if (itemExists(name.constData(), service.constData()))
        throw KeychainError(itemLockedStatus);
}
