/*
 * Keeps secrets in the desktop Secret Service through libsecret and builds on that a 32-byte key
 * that is generated once and stored as hex text. An item is addressed by a fixed service name plus
 * an entry name, and reading and writing use the same pair, so a stored value is found by the next
 * read. The key path probes the service, reads the entry, and generates a new key only when the
 * read reports that the entry is missing.
 */
#include "quorvel/secret_store/secret_store.hpp"

#include <libsecret/secret.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "quorvel/base/hex.hpp"

namespace quorvel::secret_store {

namespace {

// Lookup and store both pass this schema, and the attribute names here must match the names in
// their argument lists. The object is static because libsecret receives a pointer to it.
const SecretSchema* schema() {
    // Items are matched by their attributes only, so entries written by other Secret Service
    // tools under the same service and user name are found too.
    static const SecretSchema value = {"com.tarnwick.quorvel.Secret",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

// Takes ownership of `error` and copies the message before freeing it. Null is accepted and gives
// the fallback text, which covers a call that reports failure without setting an error.
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown secret store error";
    if (error) g_error_free(error);
    return text;
}

std::mutex& pickle_key_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// Success means only that the service could be reached; it says nothing about whether an entry
// exists. The reference obtained by the probe is dropped at once.
Result<void> open_secret_service() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) return Error(take_error(error));
    g_object_unref(service);
    return {};
}

SecretRead read_secret(std::string_view entry) {
    SecretRead out;
    std::string name(entry);
    std::string service(kSecretServiceName);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                                service.c_str(), "username", name.c_str(), nullptr);
    // The lookup returns null both for a failure and for no match, so the error has to be examined
    // first. Otherwise a failure would be reported as a missing entry.
    if (error) {
        out.status = SecretReadStatus::failed;
        out.error = take_error(error);
        if (secret) secret_password_free(secret);
        return out;
    }
    if (!secret) {
        out.status = SecretReadStatus::missing;
        return out;
    }
    out.status = SecretReadStatus::found;
    out.value = secret;
    // `out.value` already holds its own copy here. The libsecret buffer must go back through this
    // function, which clears it before freeing.
    secret_password_free(secret);
    return out;
}

// Storing under attributes that already exist replaces that item. The value travels as a C string,
// so it must not contain a zero byte; hex text meets that.
Result<void> write_secret(std::string_view entry, std::string_view value) {
    std::string name(entry);
    std::string service(kSecretServiceName);
    std::string text(value);
    // The label is for display in keyring tools; lookups go by the attributes.
    std::string label = name + "@" + service;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             text.c_str(), nullptr, &error, "service",
                                             service.c_str(), "username", name.c_str(), nullptr);
    // Cleared before the result is examined, so success and failure both pass through it.
    sodium_memzero(text.data(), text.size());
    if (!ok || error) return Error(take_error(error));
    return {};
}

Result<std::array<std::uint8_t, 32>> load_or_create_pickle_key() {
    // One creator at a time: a second caller waits and then reads the key the first stored.
    std::lock_guard<std::mutex> lock(pickle_key_mutex());
    if (!open_secret_service()) return Error("Windows Credential Manager недоступен для E2EE");
    SecretRead read = read_secret(kPickleKeyEntry);
    std::array<std::uint8_t, 32> key{};
    if (read.status == SecretReadStatus::found) {
        auto decoded = hex_decode(read.value);
        sodium_memzero(read.value.data(), read.value.size());
        if (!decoded) return Error("Сохранённый ключ E2EE повреждён");
        // Checked before the copy because `key` has room for exactly 32 bytes: 64 hex digits fit,
        // while 66 would decode to 33 bytes and write past its end.
        if (decoded->size() != key.size()) {
            sodium_memzero(decoded->data(), decoded->size());
            return Error("Сохранённый ключ E2EE имеет неверную длину");
        }
        std::copy(decoded->begin(), decoded->end(), key.begin());
        sodium_memzero(decoded->data(), decoded->size());
        return key;
    }
    // A failed read must not fall through to generation, since the write below would replace a key
    // that may still be there.
    if (read.status == SecretReadStatus::failed) {
        return Error("Не удалось прочитать ключ E2EE из Windows");
    }
    // libsodium returns 1 when it is already initialised, so only a negative result is a failure.
    if (sodium_init() < 0) return Error("Не удалось создать ключ локального хранилища E2EE");
    randombytes_buf(key.data(), key.size());
    std::string hex = hex_encode(key);
    auto stored = write_secret(kPickleKeyEntry, hex);
    sodium_memzero(hex.data(), hex.size());
    // The key is handed out only once it is stored; otherwise the caller would work with a key
    // that the next start could not load.
    if (!stored) {
        sodium_memzero(key.data(), key.size());
        return Error("Не удалось сохранить ключ E2EE в Windows");
    }
    return key;
}

}  // namespace quorvel::secret_store
