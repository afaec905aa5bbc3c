/*
 * Wraps libolm's C interface in owning pointers and Result values. Most wrappers follow one path:
 * ask libolm for a buffer length, let it fill the buffer, compare the return value with
 * olm_error(), then shrink the buffer to the size reported. Since libolm overwrites the pickles
 * and messages it is given, callers' text is first copied into buffers that are wiped afterwards.
 */
#include "olm_support.hpp"

#include <sodium.h>

#include <cstdlib>
#include <vector>

namespace quorvel::crypto {

// The memory came from malloc, so it is released with free, after libolm has cleared the key
// material in it.
void OlmAccountDeleter::operator()(::OlmAccount* account) const noexcept {
    if (account == nullptr) return;
    olm_clear_account(account);
    std::free(account);
}

void OlmSessionDeleter::operator()(::OlmSession* session) const noexcept {
    if (session == nullptr) return;
    olm_clear_session(session);
    std::free(session);
}

namespace detail {
namespace {

// A scratch buffer that is wiped when it goes out of scope.
struct Scratch {
    std::vector<std::uint8_t> bytes;
    explicit Scratch(std::size_t n) : bytes(n) {}
    // Copies the text, because libolm needs a writable buffer and destroys its content.
    Scratch(std::string_view text) : bytes(text.begin(), text.end()) {}
    ~Scratch() {
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
    std::uint8_t* data() { return bytes.data(); }
    std::size_t size() const { return bytes.size(); }
};

// Quoted strings of a small libolm JSON text, in order of appearance.
std::vector<std::string> quoted_strings(std::string_view json) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        auto open = json.find('"', i);
        if (open == std::string_view::npos) break;
        // Escapes are not interpreted, which suits the names and base64 values listed here.
        // {"curve25519":"A","ed25519":"B"} yields curve25519, A, ed25519, B; an unclosed quote
        // ends the scan.
        auto close = json.find('"', open + 1);
        if (close == std::string_view::npos) break;
        out.emplace_back(json.substr(open + 1, close - open - 1));
        i = close + 1;
    }
    return out;
}

}  // namespace

// libolm sets up the account inside memory supplied by the caller. The result is blank and has to
// be filled, for example by unpickling. Running out of memory throws instead of returning an
// Error.
OlmAccountPtr new_account_object() {
    void* memory = std::malloc(olm_account_size());
    if (memory == nullptr) throw std::bad_alloc();
    return OlmAccountPtr(olm_account(memory));
}

OlmSessionPtr new_session_object() {
    void* memory = std::malloc(olm_session_size());
    if (memory == nullptr) throw std::bad_alloc();
    return OlmSessionPtr(olm_session(memory));
}

// A length of zero gives an empty buffer without touching the random source; libolm asks for none
// when an encryption needs no new ratchet key.
Result<Bytes> olm_random(std::size_t length) {
    Bytes out(length);
    if (length == 0) return out;
    auto st = fill_random(out);
    if (!st) return std::move(st).error().context("read random bytes for Olm");
    return out;
}

Result<AccountIdentityKeys> read_identity_keys(::OlmAccount* account) {
    std::string json(olm_account_identity_keys_length(account), '\0');
    std::size_t n = olm_account_identity_keys(account, json.data(), json.size());
    if (n == olm_error()) return Error(account_error(account));
    json.resize(n);
    // {"curve25519":"...","ed25519":"..."}
    auto parts = quoted_strings(json);
    AccountIdentityKeys keys;
    // Names and values alternate, so the loop steps by two and accepts either order. The bound i +
    // 1 keeps an unpaired last string from being read past.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i] == "curve25519") keys.curve25519 = parts[i + 1];
        if (parts[i] == "ed25519") keys.ed25519 = parts[i + 1];
    }
    if (keys.curve25519.empty() || keys.ed25519.empty()) {
        return Error("unexpected identity key listing from Olm");
    }
    return keys;
}

// An empty string means there is no unpublished fallback key, which is not an error.
Result<std::string> read_fallback_key(::OlmAccount* account) {
    std::string json(olm_account_unpublished_fallback_key_length(account), '\0');
    std::size_t n = olm_account_unpublished_fallback_key(account, json.data(), json.size());
    if (n == olm_error()) return Error(account_error(account));
    json.resize(n);
    // {"curve25519":{"AAAAAQ":"<key>"}} or {"curve25519":{}}
    auto parts = quoted_strings(json);
    // The listing without a key holds one quoted string, the one with a key three: the algorithm,
    // the key id and the key, which comes last.
    if (parts.size() < 3) return std::string();
    return parts.back();
}

// The key encrypts the pickle, and unpickle_account needs the same one to read it back.
Result<std::string> pickle_account(::OlmAccount* account, std::span<const std::uint8_t> key) {
    std::string out(olm_pickle_account_length(account), '\0');
    std::size_t n = olm_pickle_account(account, key.data(), key.size(), out.data(), out.size());
    if (n == olm_error()) return Error(account_error(account));
    out.resize(n);
    return out;
}

// The caller's pickle stays intact, as only the copy is decoded in place. On failure the
// half-filled account is freed on return, after its error has been read.
Result<OlmAccountPtr> unpickle_account(std::string_view pickle, std::span<const std::uint8_t> key) {
    auto account = new_account_object();
    Scratch buffer(pickle);
    std::size_t n =
        olm_unpickle_account(account.get(), key.data(), key.size(), buffer.data(), buffer.size());
    if (n == olm_error()) return Error(account_error(account.get()));
    return account;
}

Result<std::string> pickle_session(::OlmSession* session, std::span<const std::uint8_t> key) {
    std::string out(olm_pickle_session_length(session), '\0');
    std::size_t n = olm_pickle_session(session, key.data(), key.size(), out.data(), out.size());
    if (n == olm_error()) return Error(session_error(session));
    out.resize(n);
    return out;
}

// Works as unpickle_account does, with the session's own error text.
Result<OlmSessionPtr> unpickle_session(std::string_view pickle, std::span<const std::uint8_t> key) {
    auto session = new_session_object();
    Scratch buffer(pickle);
    std::size_t n =
        olm_unpickle_session(session.get(), key.data(), key.size(), buffer.data(), buffer.size());
    if (n == olm_error()) return Error(session_error(session.get()));
    return session;
}

Result<Bytes> olm_session_decrypt(::OlmSession* session, std::size_t type,
                                  std::string_view message) {
    // Finding the maximum length already destroys its input, so the decryption below needs a
    // second copy of the message.
    Scratch probe(message);
    std::size_t max_plain =
        olm_decrypt_max_plaintext_length(session, type, probe.data(), probe.size());
    if (max_plain == olm_error()) return Error(session_error(session));
    Scratch input(message);
    Bytes plain(max_plain);
    std::size_t n =
        olm_decrypt(session, type, input.data(), input.size(), plain.data(), plain.size());
    if (n == olm_error()) return Error(session_error(session));
    // The first size was only an upper bound; n is the actual plaintext length.
    plain.resize(n);
    return plain;
}

Result<std::string> olm_session_encrypt(::OlmSession* session, std::span<const std::uint8_t> plain,
                                        std::size_t* type_out) {
    // This describes the next message to be encrypted, so it is read before olm_encrypt. The
    // caller needs it because decryption takes the type separately from the text.
    std::size_t type = olm_encrypt_message_type(session);
    if (type == olm_error()) return Error(session_error(session));
    auto random = olm_random(olm_encrypt_random_length(session));
    if (!random) return std::move(random).error();
    Scratch rnd(random->size());
    // Moving the random bytes into the scratch buffer gets them wiped on every return.
    rnd.bytes = std::move(*random);
    std::string out(olm_encrypt_message_length(session, plain.size()), '\0');
    std::size_t n = olm_encrypt(session, plain.data(), plain.size(), rnd.data(), rnd.size(),
                                out.data(), out.size());
    if (n == olm_error()) return Error(session_error(session));
    out.resize(n);
    *type_out = type;
    // type_out is written only on success; after an error the caller's variable keeps its old
    // value.
    return out;
}

Status check_olm_message_format(std::size_t type, std::string_view message) {
    // The length probe decodes the message (and a pre-key message's inner message)
    // without reading or changing ratchet state; a blank session is enough, so one
    // per thread serves every probe. A refused message is probed again on a fresh
    // session, whose error text then cannot be a leftover of an earlier probe.
    thread_local OlmSessionPtr blank = new_session_object();
    {
        Scratch probe(message);
        if (olm_decrypt_max_plaintext_length(blank.get(), type, probe.data(), probe.size()) !=
            olm_error())
            return {};
    }
    auto scratch = new_session_object();
    // The first probe consumed its copy, so this one starts from the message again.
    Scratch probe(message);
    std::size_t n =
        olm_decrypt_max_plaintext_length(scratch.get(), type, probe.data(), probe.size());
    if (n == olm_error()) return Error(session_error(scratch.get()));
    return {};
}

}  // namespace detail
}  // namespace quorvel::crypto
