// Implementation notes
//
// The Linux credential store is the freedesktop Secret Service (GNOME
// Keyring, KWallet), reached through libsecret. The entry is an item of the
// generic schema with the attributes "service" and "username", so that
// `secret-tool lookup service "Kavorin Pro" username encryption_passphrase`
// finds it and items written by other tools with the same attributes are
// found too (the schema name is not matched).
//
// Nothing here may wait for a person: a locked item, a locked or missing
// default collection, a missing session bus or a missing service are all
// reported as failures at once, instead of asking libsecret to unlock or
// create a collection (which opens a prompt and may never return without a
// desktop). Calls are serialised on one mutex; libsecret itself keeps a
// process-wide connection to the service.

#ifndef _WIN32

#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <string>

#include "crypto/credential_store.h"

namespace kv::crypto {

namespace {

const SecretSchema* generic_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

std::string reason_of(const GError* error, const char* fallback) {
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

// The Secret Service with an open session, or null with the reason.
ServicePtr open_service(std::string& reason) {
  GError* raw_error = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (!service) reason = reason_of(error.get(), "Secret Service no disponible");
  return service;
}

// The attributes of the entry; the table borrows the two strings.
AttributesPtr entry_attributes(const std::string& service, const std::string& user) {
  AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  return table;
}

class SecretServiceStore final : public CredentialStore {
 public:
  CredentialRead read(std::string_view service_name, std::string_view user_name) override {
    std::lock_guard lock(mutex_);
    std::string reason;
    ServicePtr service = open_service(reason);
    if (!service) return CredentialRead::failed(reason);

    const std::string service_text(service_name);
    const std::string user_text(user_name);
    AttributesPtr attributes = entry_attributes(service_text, user_text);
    GError* raw_error = nullptr;
    ItemListPtr items(secret_service_search_sync(service.get(), generic_schema(), attributes.get(),
                                                 SECRET_SEARCH_LOAD_SECRETS, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (error) return CredentialRead::failed(reason_of(error.get(), "búsqueda fallida"));
    if (!items) return CredentialRead::missing();

    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item)) return CredentialRead::failed("la entrada está bloqueada");
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return CredentialRead::failed("la entrada no entregó su secreto");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return CredentialRead::found(std::string(bytes ? bytes : "", bytes ? length : 0));
  }

  CredentialWrite write(std::string_view service_name, std::string_view user_name,
                        std::string_view secret) override {
    std::lock_guard lock(mutex_);
    std::string reason;
    ServicePtr service = open_service(reason);
    if (!service) return CredentialWrite::failed(reason);

    GError* raw_error = nullptr;
    CollectionPtr collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (error) return CredentialWrite::failed(reason_of(error.get(), "colección no disponible"));
    if (!collection) return CredentialWrite::failed("no hay colección por defecto");
    if (secret_collection_get_locked(collection.get()))
      return CredentialWrite::failed("la colección por defecto está bloqueada");

    const std::string service_text(service_name);
    const std::string user_text(user_name);
    const std::string label = service_text + ": " + user_text;
    AttributesPtr attributes = entry_attributes(service_text, user_text);
    ValuePtr value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    raw_error = nullptr;
    const gboolean stored = secret_service_store_sync(
        service.get(), generic_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
        value.get(), nullptr, &raw_error);
    error.reset(raw_error);
    if (!stored) return CredentialWrite::failed(reason_of(error.get(), "no se pudo guardar"));
    return CredentialWrite::done();
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_platform_credential_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace kv::crypto

#endif  // _WIN32
