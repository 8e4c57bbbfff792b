#include "TovrinPlatform/LibsecretStore.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <memory>

#include "TovrinModel/UnicodeText.hpp"

namespace {

std::atomic<int> refusedPromptCount{0};

GQuark refusalQuark() { return g_quark_from_static_string("tovrin-secret-store-no-prompt"); }

// A Secret Service proxy whose every prompt is refused at once, so no dialog
// is ever shown; the operation that wanted it fails instead.
struct TovrinNoPromptService {
    SecretService parent;
};
struct TovrinNoPromptServiceClass {
    SecretServiceClass parent_class;
};

G_DEFINE_TYPE(TovrinNoPromptService, tovrin_no_prompt_service, SECRET_TYPE_SERVICE)

GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
    ++refusedPromptCount;
    g_set_error_literal(error, refusalQuark(), 1, "user interaction is not allowed");
    return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable* cancellable,
                       GAsyncReadyCallback callback, gpointer userData) {
    ++refusedPromptCount;
    GTask* task = g_task_new(self, cancellable, callback, userData);
    g_task_return_new_error(task, refusalQuark(), 1, "user interaction is not allowed");
    g_object_unref(task);
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void tovrin_no_prompt_service_init(TovrinNoPromptService*) {}

void tovrin_no_prompt_service_class_init(TovrinNoPromptServiceClass* klass) {
    SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
    service->prompt_sync = refusePromptSync;
    service->prompt_async = refusePromptAsync;
    service->prompt_finish = refusePromptFinish;
}

const SecretSchema* itemSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.tovrin.GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct HashUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

int statusFor(const GError* error) {
    namespace S = tovrin::SecretStoreStatus;
    if (error->domain == refusalQuark()) return S::interactionNotAllowed;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
        case SECRET_ERROR_IS_LOCKED: return S::interactionNotAllowed;
        case SECRET_ERROR_NO_SUCH_OBJECT: return S::itemNotFound;
        case SECRET_ERROR_ALREADY_EXISTS: return S::duplicateItem;
        default: return S::internalComponent;
        }
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_FILE_NOT_FOUND: return S::notAvailable;
        default: return S::internalComponent;
        }
    }
    if (error->domain == G_IO_ERROR) return S::notAvailable;  // no bus to talk to
    return S::internalComponent;
}

// A call the Secret Service let run past libsecret's limit (GDBus's 25
// seconds): GLib says only "Timeout was reached", not who.
bool timedOut(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

constexpr const char* notAnswered = "the Secret Service did not answer";

std::string reasonOf(const GError* error) {
    if (timedOut(error)) return notAnswered;
    return error->message ? error->message : "";
}

tl::unexpected<tovrin::SecretStoreError> failure(GError* raw) {
    ErrorPtr error(raw);
    return tovrin::secretStoreFailure(statusFor(error.get()), reasonOf(error.get()));
}

HashPtr attributeTable(std::string_view service, std::optional<std::string_view> account) {
    HashPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
    if (account) g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(account->data(), account->size()));
    return table;
}

bool validText(std::string_view s) {
    return tovrin::text::isValidUtf8(s) && s.find('\0') == std::string_view::npos;
}

}  // namespace

namespace tovrin {

namespace S = SecretStoreStatus;

namespace {

// The service's items with these attributes, locked ones included.
SecretStoreResult<std::shared_ptr<ItemList>> search(SecretService* service, std::string_view serviceName,
                                                 std::optional<std::string_view> account) {
    if (!validText(serviceName) || (account && !validText(*account))) return secretStoreFailure(S::param);
    const HashPtr attributes = attributeTable(serviceName, account);
    GError* error = nullptr;
    auto list = std::make_shared<ItemList>();
    list->items = secret_service_search_sync(service, itemSchema(), attributes.get(), SECRET_SEARCH_ALL, nullptr, &error);
    if (error != nullptr) return failure(error);
    return list;
}

// The default keyring, where new items go, when it is there and unlocked.
SecretStoreResult<ObjectPtr<SecretCollection>> writableKeyring(SecretService* service) {
    GError* error = nullptr;
    ObjectPtr<SecretCollection> collection(
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error != nullptr) return failure(error);
    if (!collection) return secretStoreFailure(S::noDefaultCollection);
    if (secret_collection_get_locked(collection.get())) {
        return secretStoreFailure(S::interactionNotAllowed, "the default collection is locked");
    }
    return collection;
}

ValuePtr secretValue(std::string_view data) {
    return ValuePtr(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
}

}  // namespace

LibsecretStore::LibsecretStore() = default;

LibsecretStore::~LibsecretStore() {
    if (service_ != nullptr) g_object_unref(service_);
}

int LibsecretStore::refusedPrompts() { return refusedPromptCount.load(); }

SecretStoreResult<SecretService*> LibsecretStore::connection() {
    if (service_ != nullptr) return service_;
    GError* error = nullptr;
    SecretService* opened = secret_service_open_sync(tovrin_no_prompt_service_get_type(), nullptr,
                                                     SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error != nullptr) {
        if (opened != nullptr) g_object_unref(opened);
        ErrorPtr owned(error);
        return secretStoreFailure(S::notAvailable, reasonOf(owned.get()));
    }
    service_ = opened;
    return service_;
}

template <class T>
SecretStoreResult<T> LibsecretStore::checked(SecretStoreResult<T> result) {
    // A lost service is opened afresh by the next call.
    if (!result && result.error().status == S::notAvailable && service_ != nullptr) {
        g_object_unref(service_);
        service_ = nullptr;
    }
    return result;
}

SecretStoreResult<void> LibsecretStore::add(const Attributes& attributes, std::string_view data) {
    std::lock_guard lock(mutex_);
    return checked<void>([&]() -> SecretStoreResult<void> {
        if (!validText(attributes.label)) return secretStoreFailure(S::param);
        const auto service = connection();
        if (!service) return tl::unexpected(service.error());
        const auto existing = search(*service, attributes.service, attributes.account);
        if (!existing) return tl::unexpected(existing.error());
        if ((*existing)->items != nullptr) return secretStoreFailure(S::duplicateItem);

        const auto collection = writableKeyring(*service);
        if (!collection) return tl::unexpected(collection.error());
        GError* error = nullptr;
        const HashPtr table = attributeTable(attributes.service, attributes.account);
        const ValuePtr value = secretValue(data);
        ObjectPtr<SecretItem> item(secret_item_create_sync(collection->get(), itemSchema(), table.get(),
                                                           attributes.label.c_str(), value.get(),
                                                           SECRET_ITEM_CREATE_NONE, nullptr, &error));
        if (error != nullptr) return failure(error);
        return {};
    }());
}

SecretStoreResult<void> LibsecretStore::canKeep() {
    std::lock_guard lock(mutex_);
    return checked<void>([&]() -> SecretStoreResult<void> {
        const auto service = connection();
        if (!service) return tl::unexpected(service.error());
        // The same keyring add() writes to.
        const auto collection = writableKeyring(*service);
        if (!collection) return tl::unexpected(collection.error());
        return {};
    }());
}

SecretStoreResult<void> LibsecretStore::update(std::string_view service, std::string_view account,
                                            std::string_view data) {
    std::lock_guard lock(mutex_);
    return checked<void>([&]() -> SecretStoreResult<void> {
        const auto connected = connection();
        if (!connected) return tl::unexpected(connected.error());
        const auto found = search(*connected, service, account);
        if (!found) return tl::unexpected(found.error());
        if ((*found)->items == nullptr) return secretStoreFailure(S::itemNotFound);
        const ValuePtr value = secretValue(data);
        for (GList* l = (*found)->items; l != nullptr; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) return secretStoreFailure(S::interactionNotAllowed, "the item is locked");
            GError* error = nullptr;
            if (!secret_item_set_secret_sync(item, value.get(), nullptr, &error)) return failure(error);
        }
        return {};
    }());
}

SecretStoreResult<std::string> LibsecretStore::copyData(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    return checked<std::string>([&]() -> SecretStoreResult<std::string> {
        const auto connected = connection();
        if (!connected) return tl::unexpected(connected.error());
        const auto found = search(*connected, service, account);
        if (!found) return tl::unexpected(found.error());
        if ((*found)->items == nullptr) return secretStoreFailure(S::itemNotFound);
        for (GList* l = (*found)->items; l != nullptr; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) continue;
            GError* error = nullptr;
            if (!secret_item_load_secret_sync(item, nullptr, &error)) return failure(error);
            const ValuePtr value(secret_item_get_secret(item));
            if (!value) return secretStoreFailure(S::decode, "the item holds no secret");
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            return std::string(bytes, length);
        }
        return secretStoreFailure(S::interactionNotAllowed, "the item is locked");
    }());
}

SecretStoreResult<std::vector<SecretStore::Attributes>> LibsecretStore::copyAttributes(
    std::string_view service, std::optional<std::string_view> account) {
    std::lock_guard lock(mutex_);
    return checked<std::vector<Attributes>>([&]() -> SecretStoreResult<std::vector<Attributes>> {
        const auto connected = connection();
        if (!connected) return tl::unexpected(connected.error());
        const auto found = search(*connected, service, account);
        if (!found) return tl::unexpected(found.error());
        if ((*found)->items == nullptr) return secretStoreFailure(S::itemNotFound);
        std::vector<Attributes> items;
        for (GList* l = (*found)->items; l != nullptr; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            const HashPtr attributes(secret_item_get_attributes(item));
            Attributes entry;
            if (const auto* s = static_cast<const gchar*>(g_hash_table_lookup(attributes.get(), "service"))) entry.service = s;
            if (const auto* a = static_cast<const gchar*>(g_hash_table_lookup(attributes.get(), "account"))) entry.account = a;
            gchar* label = secret_item_get_label(item);
            if (label != nullptr) entry.label = label;
            g_free(label);
            items.push_back(std::move(entry));
        }
        return items;
    }());
}

SecretStoreResult<void> LibsecretStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    return checked<void>([&]() -> SecretStoreResult<void> {
        const auto connected = connection();
        if (!connected) return tl::unexpected(connected.error());
        const auto found = search(*connected, service, account);
        if (!found) return tl::unexpected(found.error());
        if ((*found)->items == nullptr) return secretStoreFailure(S::itemNotFound);
        for (GList* l = (*found)->items; l != nullptr; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) return secretStoreFailure(S::interactionNotAllowed, "the item is locked");
            GError* error = nullptr;
            if (!secret_item_delete_sync(item, nullptr, &error)) return failure(error);
        }
        return {};
    }());
}

}  // namespace tovrin
