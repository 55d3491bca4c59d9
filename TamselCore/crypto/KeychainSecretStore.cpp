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

// Throws the error's code; the message is dropped, it could name the item.
[[noreturn]] void fail(GError *error)
{
    const qint32 code = error->code;
    g_error_free(error);
    throw KeychainError(code);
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
    if (!value)
        return std::nullopt;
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
    // FALSE without an error means there was no such item, which is fine.
    secret_password_clear_sync(schema(), nullptr, &error, "account", name.constData(), "service", service.constData(),
                               nullptr);
    if (error)
        fail(error);
}
