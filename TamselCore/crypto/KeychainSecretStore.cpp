// glib's headers must come before any Qt header: Qt defines "signals" as a macro.
#include <libsecret/secret.h>

#include "KeychainSecretStore.h"

#include "BuildConfig.h"
#include "platform/SharedLibrary.h"

#include <functional>

namespace {

// The functions used, of the types their headers declare.
struct SecretLibrary {
    decltype(&::secret_service_get_sync) secret_service_get_sync = nullptr;
    decltype(&::secret_service_disconnect) secret_service_disconnect = nullptr;
    decltype(&::secret_service_search_sync) secret_service_search_sync = nullptr;
    decltype(&::secret_service_unlock_sync) secret_service_unlock_sync = nullptr;
    decltype(&::secret_service_store_sync) secret_service_store_sync = nullptr;
    decltype(&::secret_collection_for_alias_sync) secret_collection_for_alias_sync = nullptr;
    decltype(&::secret_attributes_build) secret_attributes_build = nullptr;
    decltype(&::secret_item_get_locked) secret_item_get_locked = nullptr;
    decltype(&::secret_item_get_secret) secret_item_get_secret = nullptr;
    decltype(&::secret_item_delete_sync) secret_item_delete_sync = nullptr;
    decltype(&::secret_value_new) secret_value_new = nullptr;
    decltype(&::secret_value_get) secret_value_get = nullptr;
    decltype(&::secret_value_unref) secret_value_unref = nullptr;
    decltype(&::secret_error_get_quark) secret_error_get_quark = nullptr;
    decltype(&::g_bus_get_sync) g_bus_get_sync = nullptr;
    decltype(&::g_dbus_connection_call_sync) g_dbus_connection_call_sync = nullptr;
    decltype(&::g_object_unref) g_object_unref = nullptr;
};

// The Secret Service's functions, from libsecret and the GIO and GObject libraries it
// loads, opened on first use: a start without backup never loads them. Without them no
// Secret Service can be reached, and every call fails as when none answers.
const SecretLibrary &libsecret()
{
    static const SecretLibrary *const opened = [] {
        static SecretLibrary l;
        const bool complete = SharedLibrary::open("libsecret-1.so.0", {
            TAMSEL_LIBRARY_FUNCTION(l, secret_service_get_sync),
            TAMSEL_LIBRARY_FUNCTION(l, secret_service_disconnect),
            TAMSEL_LIBRARY_FUNCTION(l, secret_service_search_sync),
            TAMSEL_LIBRARY_FUNCTION(l, secret_service_unlock_sync),
            TAMSEL_LIBRARY_FUNCTION(l, secret_service_store_sync),
            TAMSEL_LIBRARY_FUNCTION(l, secret_collection_for_alias_sync),
            TAMSEL_LIBRARY_FUNCTION(l, secret_attributes_build),
            TAMSEL_LIBRARY_FUNCTION(l, secret_item_get_locked),
            TAMSEL_LIBRARY_FUNCTION(l, secret_item_get_secret),
            TAMSEL_LIBRARY_FUNCTION(l, secret_item_delete_sync),
            TAMSEL_LIBRARY_FUNCTION(l, secret_value_new),
            TAMSEL_LIBRARY_FUNCTION(l, secret_value_get),
            TAMSEL_LIBRARY_FUNCTION(l, secret_value_unref),
            TAMSEL_LIBRARY_FUNCTION(l, secret_error_get_quark),
            TAMSEL_LIBRARY_FUNCTION(l, g_bus_get_sync),
            TAMSEL_LIBRARY_FUNCTION(l, g_dbus_connection_call_sync),
            TAMSEL_LIBRARY_FUNCTION(l, g_object_unref),
        });
        return complete ? &l : nullptr;
    }();
    if (!opened)
        throw KeychainError(KeychainError::serviceNotAvailable);
    return *opened;
}

// Items are written with the application's schema name, so other programs can tell them
// apart. They are found by account and service alone: a collection that the daemon
// loaded locked shows only hashed attributes and a generic schema, and a search by
// schema name would miss its items and take them for absent.
const SecretSchema *schema(bool matchName)
{
    static const auto make = [](SecretSchemaFlags flags) {
        return SecretSchema{
            BuildConfig::appId,
            flags,
            {
                {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
            },
            0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        };
    };
    static const SecretSchema storing = make(SECRET_SCHEMA_NONE);
    static const SecretSchema matching = make(SECRET_SCHEMA_DONT_MATCH_NAME);
    return matchName ? &storing : &matching;
}

constexpr const char *busName = "org.freedesktop.secrets";

// Throws the error's code; the message is dropped, it could name the item. Some domains
// use 0 for a generic failure, and a status of 0 would read as success.
[[noreturn]] void fail(GError *error)
{
    const bool locked = error->domain == libsecret().secret_error_get_quark() && error->code == SECRET_ERROR_IS_LOCKED;
    const qint32 code = locked ? KeychainError::itemLocked : error->code != 0 ? error->code : -1;
    g_error_free(error);
    throw KeychainError(code);
}

// Runs a call against the Secret Service. After a failure of the connection it drops the shared connection
// and tries once more: a daemon that was restarted leaves the old connection's session
// behind, and every call through it would fail until the application quit.
void withService(const std::function<void(SecretService *, GError **)> &call)
{
    for (int attempt = 0;; ++attempt) {
        GError *error = nullptr;
        SecretService *service = libsecret().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (service) {
            call(service, &error);
            libsecret().g_object_unref(service);
        }
        if (!error)
            return;
        // The service's own refusals (a locked collection) would only repeat.
        if (attempt > 0 || error->domain == libsecret().secret_error_get_quark())
            fail(error);
        g_error_free(error);
        libsecret().secret_service_disconnect();
    }
}

struct Attributes {
    GHashTable *table;
    Attributes(const QByteArray &name, const QByteArray &service)
        : table(libsecret().secret_attributes_build(schema(false), "account", name.constData(), "service",
                                                    service.constData(), nullptr))
    {
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes &) = delete;
    Attributes &operator=(const Attributes &) = delete;
};

void freeItems(GList *items)
{
    g_list_free_full(items, libsecret().g_object_unref);
}

bool anyLocked(GList *items)
{
    for (GList *it = items; it; it = it->next)
        if (libsecret().secret_item_get_locked(static_cast<SecretItem *>(it->data)))
            return true;
    return false;
}

GList *searchOnce(SecretService *service, const Attributes &attributes, bool loadSecrets, GError **error)
{
    const int flags = SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
    return libsecret().secret_service_search_sync(service, schema(false), attributes.table, SecretSearchFlags(flags),
                                                  nullptr, error);
}

// Every item with these attributes, locked or not, with the secrets of the unlocked ones
// when asked for. Locked items are offered for unlocking first (the desktop may ask the
// user); a refusal, or a prompt that cannot be shown, leaves them locked.
GList *search(SecretService *service, const Attributes &attributes, bool loadSecrets, GError **error)
{
    GList *items = searchOnce(service, attributes, loadSecrets, error);
    if (*error || !anyLocked(items))
        return items;
    GList *locked = nullptr;
    for (GList *it = items; it; it = it->next)
        if (libsecret().secret_item_get_locked(static_cast<SecretItem *>(it->data)))
            locked = g_list_prepend(locked, it->data);
    GError *refused = nullptr;
    libsecret().secret_service_unlock_sync(service, locked, nullptr, nullptr, &refused);
    g_list_free(locked);
    if (refused) {
        g_error_free(refused);
        return items;
    }
    freeItems(items);
    return searchOnce(service, attributes, loadSecrets, error);
}

// The default collection, found by its alias only: nothing is created or unlocked, so no
// prompt to make a new keyring appears.
bool hasDefaultCollection(SecretService *service, GError **error)
{
    SecretCollection *collection =
        libsecret().secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error);
    if (!collection)
        return false;
    libsecret().g_object_unref(collection);
    return true;
}


// Calls a method of the bus itself; false when the bus cannot be reached.
GVariant *callBus(GDBusConnection *bus, const char *method, GVariant *parameters)
{
    return libsecret().g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", method, parameters, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

// Whether a Secret Service runs on the session bus, or the bus can start one.
bool serviceOnBus()
{
    GDBusConnection *bus = libsecret().g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return false;
    bool found = false;
    if (GVariant *owned = callBus(bus, "NameHasOwner", g_variant_new("(s)", busName))) {
        gboolean has = FALSE;
        g_variant_get(owned, "(b)", &has);
        found = has;
        g_variant_unref(owned);
    }
    if (!found) {
        if (GVariant *names = callBus(bus, "ListActivatableNames", nullptr)) {
            GVariantIter *iter = nullptr;
            const gchar *name = nullptr;
            g_variant_get(names, "(as)", &iter);
            while (!found && g_variant_iter_loop(iter, "&s", &name))
                found = g_strcmp0(name, busName) == 0;
            g_variant_iter_free(iter);
            g_variant_unref(names);
        }
    }
    libsecret().g_object_unref(bus);
    return found;
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service, Labels labels)
    : m_service(std::move(service)), m_labels(std::move(labels))
{
}

void KeychainSecretStore::checkWritable()
{
    if (!serviceOnBus())
        throw KeychainError(KeychainError::serviceNotAvailable);
    bool hasDefault = false;
    withService([&](SecretService *service, GError **error) { hasDefault = hasDefaultCollection(service, error); });
    if (!hasDefault)
        throw KeychainError(KeychainError::noDefaultKeyring);
}

std::optional<QByteArray> KeychainSecretStore::read(const QString &account)
{
    const Attributes attributes(account.toUtf8(), m_service.toUtf8());
    std::optional<QByteArray> secret;
    bool locked = false;
    withService([&](SecretService *service, GError **error) {
        secret.reset();
        GList *items = search(service, attributes, true, error);
        // An unlocked copy answers; a copy that stayed locked is a failure, never an absence.
        for (GList *it = items; it && !secret; it = it->next) {
            SecretItem *item = static_cast<SecretItem *>(it->data);
            if (libsecret().secret_item_get_locked(item))
                continue;
            if (SecretValue *value = libsecret().secret_item_get_secret(item)) {
                gsize length = 0;
                const gchar *data = libsecret().secret_value_get(value, &length);
                secret = QByteArray(data, static_cast<qsizetype>(length));
                libsecret().secret_value_unref(value);
            }
        }
        locked = !secret && anyLocked(items);
        freeItems(items);
    });
    if (locked)
        throw KeychainError(KeychainError::itemLocked);
    return secret;
}

void KeychainSecretStore::write(const QByteArray &secret, const QString &account)
{
    const QByteArray name = account.toUtf8();
    const Attributes attributes(name, m_service.toUtf8());
    const QByteArray label = m_labels ? m_labels(account).toUtf8() : name;
    bool hasDefault = false;
    bool stored = false;
    try {
        withService([&](SecretService *service, GError **error) {
            // Checked on the same connection as the write: no extra round trips to the bus.
            hasDefault = hasDefaultCollection(service, error);
            if (!hasDefault)
                return;
            SecretValue *value = libsecret().secret_value_new(secret.constData(), secret.size(), "application/octet-stream");
            // Replaces the item with the same attributes in place, else adds one to the default
            // collection; a locked collection is offered for unlocking first.
            stored = libsecret().secret_service_store_sync(service, schema(true), attributes.table,
                                                           SECRET_COLLECTION_DEFAULT, label.constData(), value,
                                                           nullptr, error);
            libsecret().secret_value_unref(value);
        });
    } catch (const KeychainError &) {
        // Only a failure asks the bus whether a Secret Service is there at all.
        if (!serviceOnBus())
            throw KeychainError(KeychainError::serviceNotAvailable);
        throw;
    }
    if (!hasDefault)
        throw KeychainError(KeychainError::noDefaultKeyring);
    // False without an error: the default collection stayed locked.
    if (!stored)
        throw KeychainError(KeychainError::itemLocked);
}

void KeychainSecretStore::remove(const QString &account)
{
    const Attributes attributes(account.toUtf8(), m_service.toUtf8());
    bool locked = false;
    withService([&](SecretService *service, GError **error) {
        GList *items = search(service, attributes, false, error);
        locked = anyLocked(items);
        for (GList *it = items; it && !*error; it = it->next) {
            SecretItem *item = static_cast<SecretItem *>(it->data);
            if (!libsecret().secret_item_get_locked(item))
                libsecret().secret_item_delete_sync(item, nullptr, error);
        }
        freeItems(items);
    });
    if (locked)
        throw KeychainError(KeychainError::itemLocked);
}
