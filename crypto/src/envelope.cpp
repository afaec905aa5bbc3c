/*
 * Seals content for another trusted device and opens what such a device sent, over the Olm
 * sessions held per peer in identity.sessions. Sealing reuses the newest session or starts one
 * from the recipient's published keys, encrypts a BoundContent that names both devices, the
 * conversation and the event, and wraps the result in an OlmEnvelope. Opening checks the
 * envelope's outer fields, decrypts, then checks the same facts again inside the plaintext. Both
 * directions advance or add sessions, so the identity passed in is changed by them.
 */
#include "quorvel/crypto/envelope.hpp"

#include <sodium.h>

#include "codec.hpp"
#include "olm_support.hpp"

namespace quorvel::crypto {
namespace {

// Gives the unpadded base64 form that libolm takes and that envelope keys are compared in.
std::string key_text(const trust::Key32& key) { return encode_base64_unpadded(key); }

}  // namespace

Result<std::string> seal_trusted_device_content(E2eeIdentity& identity,
                                                const trust::DeliveryKeyBundle& recipient,
                                                const Uuid& conversation_id,
                                                const Uuid& client_event_id,
                                                std::string_view content_kind,
                                                std::span<const std::uint8_t> body) {
    // A device does not seal to itself, and an empty body is refused before any session is
    // touched.
    if (recipient.device_id == identity.device_id || body.empty()) {
        return Error("invalid trusted-device encryption target");
    }
    const std::string recipient_key = key_text(recipient.identity_key);
    // Must come before the lookup below, which decides from identity.sessions whether a new
    // session is needed. A failure ends the call before one is started.
    if (auto woken = wake_peer_sessions(identity, recipient.device_id); !woken) {
        return std::move(woken).error();
    }

    // Only a peer with no entry at all gets a new session; an entry whose list is empty is caught
    // further down, before encryption.
    if (identity.sessions.find(recipient.device_id) == identity.sessions.end()) {
        auto session = detail::new_session_object();
        auto random = detail::olm_random(olm_create_outbound_session_random_length(session.get()));
        if (!random) {
            return std::move(random).error().context("create trusted-device outbound Olm session");
        }
        // The fallback key takes the place of a one-time key, so a session can be started without
        // the recipient being online to hand out a fresh key.
        const std::string fallback_key = key_text(recipient.fallback_key);
        std::size_t r = olm_create_outbound_session(
            session.get(), identity.account.get(), recipient_key.data(), recipient_key.size(),
            fallback_key.data(), fallback_key.size(), random->data(), random->size());
        // Wiped before the result is examined, so the random bytes that seeded the session are
        // cleared on the error path as well.
        sodium_memzero(random->data(), random->size());
        if (r == olm_error()) {
            return Error(detail::session_error(session.get()))
                .context("create trusted-device outbound Olm session");
        }
        std::vector<OlmSessionPtr> list;
        list.push_back(std::move(session));
        // Stored only once libolm has accepted the keys, so a failed creation leaves no half-built
        // session in the map.
        identity.sessions.emplace(recipient.device_id, std::move(list));
    }

    // Repeats the ids that the envelope shows in the clear, this time under encryption, so that
    // open_trusted_device_envelope can compare the two.
    BoundContent content;
    content.version = 1;
    content.conversation_id = conversation_id;
    content.sender_device_id = identity.device_id;
    content.recipient_device_id = recipient.device_id;
    content.client_event_id = client_event_id;
    content.content_kind = std::string(content_kind);
    content.body.assign(body.begin(), body.end());
    const std::string plaintext = encode_bound_content(content);

    // Looked up again because the entry may have just been added. The last element is the newest
    // session, as both places that add one append it.
    auto found = identity.sessions.find(recipient.device_id);
    if (found == identity.sessions.end() || found->second.empty()) {
        return Error("trusted-device Olm session missing after creation");
    }
    // Set by the encryption call. A session the peer has not yet answered produces pre-key
    // messages, which carry what the peer needs to create its side; later ones are normal
    // messages.
    std::size_t type = 0;
    auto message =
        detail::olm_session_encrypt(found->second.back().get(), as_bytes(plaintext), &type);
    if (!message) {
        return std::move(message).error().context("encrypt trusted-device bound content with Olm");
    }

    auto own_keys = detail::read_identity_keys(identity.account.get());
    if (!own_keys) return std::move(own_keys).error().context("encode trusted-device Olm envelope");

    OlmEnvelope envelope;
    envelope.version = 1;
    envelope.sender_device_id = identity.device_id;
    envelope.sender_curve25519 = own_keys->curve25519;
    envelope.recipient_device_id = recipient.device_id;
    envelope.recipient_curve25519 = recipient_key;
    envelope.olm_message.type = type;
    // libolm returns base64 text while the envelope holds raw bytes; the opening side encodes them
    // again before handing them back to libolm.
    auto message_bytes = decode_base64_lenient(*message);
    if (!message_bytes) {
        return std::move(message_bytes).error().context("encode trusted-device Olm envelope");
    }
    envelope.olm_message.body = std::move(*message_bytes);
    return encode_olm_envelope(envelope);
}

namespace {

// Decryption of a message already in libolm's base64 text form.
Result<std::vector<std::uint8_t>> decrypt_encoded(E2eeIdentity& identity,
                                                  const Uuid& sender_device_id,
                                                  std::string_view sender_curve25519,
                                                  std::size_t type, const std::string& body) {
    // Tries the sessions already held for the sender first. Only a pre-key message that none of
    // them can read, and that belongs to none of them, may start a new session.
    if (auto woken = wake_peer_sessions(identity, sender_device_id); !woken) {
        return std::move(woken).error();
    }
    auto list = identity.sessions.find(sender_device_id);
    if (list != identity.sessions.end()) {
        // Goes from newest to oldest, because the sealing side picks its newest session and the
        // first attempt is then likely to succeed. Older sessions stay usable for messages that
        // were sent before a change of session.
        for (auto it = list->second.rbegin(); it != list->second.rend(); ++it) {
            auto plain = detail::olm_session_decrypt(it->get(), type, body);
            if (plain) return plain;
        }
    }
    // A normal message has no key material to build a session from, so there is nothing left to
    // try.
    if (type != OLM_MESSAGE_TYPE_PRE_KEY) {
        return Error("no Olm session can decrypt the normal message");
    }

    // Accepts padded or unpadded text, but the key must come to exactly 32 bytes.
    auto sender_key = decode_base64_lenient(sender_curve25519);
    if (!sender_key)
        return std::move(sender_key).error().context("invalid peer Curve25519 identity");
    if (sender_key->size() != 32) {
        return Error("expected 32 bytes, got " + std::to_string(sender_key->size()))
            .context("invalid peer Curve25519 identity");
    }
    // libolm reads the key as base64 without checking it; hand it the one canonical text.
    const std::string their_key = encode_base64_unpadded(*sender_key);

    // A pre-key message that belongs to a session we already hold, but that this
    // session can no longer decrypt, is a replay (or a corrupted copy). Opening a
    // second session from it would decrypt the replay a second time.
    if (list != identity.sessions.end()) {
        for (auto& session : list->second) {
            // libolm decodes the message in place and destroys the text, so each probe needs its
            // own copy. Only a result of 1 means a match; an error value counts as no match, and
            // the creation step below then reports what is wrong.
            std::string probe(body);
            std::size_t m = olm_matches_inbound_session_from(
                session.get(), their_key.data(), their_key.size(), probe.data(), probe.size());
            if (m == 1) return Error("Olm pre-key message replays an existing session");
        }
    }

    auto session = detail::new_session_object();
    {
        std::string input(body);
        std::size_t r =
            olm_create_inbound_session_from(session.get(), identity.account.get(), their_key.data(),
                                            their_key.size(), input.data(), input.size());
        if (r == olm_error()) {
            return Error(detail::session_error(session.get()))
                .context("create inbound Olm session");
        }
    }
    // The session counts only once its first message authenticates; a forged pre-key
    // message must not leave a session behind that later sealing would pick as newest.
    auto plain = detail::olm_session_decrypt(session.get(), type, body);
    if (!plain) return std::move(plain).error().context("create inbound Olm session");
    // Creates the list for a sender seen for the first time. Being appended makes this the newest
    // session, so the next content sealed for that device goes through it.
    identity.sessions[sender_device_id].push_back(std::move(session));
    return plain;
}

}  // namespace

// Decrypts only: it makes none of the envelope or content binding checks of
// open_trusted_device_envelope, so the caller must match the plaintext to its context.
Result<std::vector<std::uint8_t>> olm_decrypt_from_device(E2eeIdentity& identity,
                                                          const Uuid& sender_device_id,
                                                          std::string_view sender_curve25519,
                                                          const records::OlmWireMessage& message) {
    // libolm reads the message as base64 text; hand it the one canonical text.
    return decrypt_encoded(identity, sender_device_id, sender_curve25519, message.type,
                           encode_base64_unpadded(message.body));
}

Result<BoundContent> open_trusted_device_envelope(E2eeIdentity& identity,
                                                  const trust::DeliveryKeyBundle& sender,
                                                  std::string_view envelope_text,
                                                  const Uuid& conversation_id,
                                                  const Uuid& client_event_id) {
    // Derived from the sender's bundle rather than from the envelope, so the envelope's claim
    // about its sender is measured against something it does not control.
    const std::string expected_sender_key = key_text(sender.identity_key);
    auto envelope = detail::read_olm_envelope_unchecked(envelope_text);
    if (!envelope) return std::move(envelope).error().context("decode trusted-device Olm envelope");
    const std::size_t type = envelope->olm_message.type;
    if (type != records::kOlmPreKeyMessage && type != records::kOlmNormalMessage) {
        return Error("invalid Olm message type " + std::to_string(type))
            .context("decode trusted-device Olm envelope");
    }
    const std::string message_text = encode_base64_unpadded(envelope->olm_message.body);
    // A body that is not an Olm message of its type fails the envelope's decoding, ahead of
    // every binding check. Probing the body costs a good part of a decryption, so it runs
    // only where its outcome decides the result: before a binding failure is returned, and
    // when the decryption fails. A message that decrypts is well formed, and a decryption
    // that fails changes no session, so every envelope gets the answer of probing first.
    auto fail_unless_decodable = [&](Error otherwise) -> Error {
        if (auto st = detail::check_olm_envelope_message(type, message_text); !st) {
            return std::move(st).error().context("decode trusted-device Olm envelope");
        }
        return otherwise;
    };

    // Restoring an identity checks that its public bundle carries the account's keys.
    std::string own_curve25519 = identity.public_bundle.curve25519;
    // Uses the key text already in the public bundle and asks the Olm account only when that is
    // empty.
    if (own_curve25519.empty()) {
        auto own_keys = detail::read_identity_keys(identity.account.get());
        if (!own_keys) {
            return fail_unless_decodable(std::move(own_keys).error().context(
                "trusted-device Olm envelope identity binding mismatch"));
        }
        own_curve25519 = own_keys->curve25519;
    }
    // Tests version, both device ids and both keys before a session is used, so an envelope meant
    // for another device cannot advance a ratchet here. The keys are compared as text, so a padded
    // spelling of the right key does not match.
    if (envelope->version != 1 || envelope->sender_device_id != sender.device_id ||
        envelope->recipient_device_id != identity.device_id ||
        envelope->sender_curve25519 != expected_sender_key ||
        envelope->recipient_curve25519 != own_curve25519) {
        return fail_unless_decodable(
            Error("trusted-device Olm envelope identity binding mismatch"));
    }

    auto plain = decrypt_encoded(identity, envelope->sender_device_id, envelope->sender_curve25519,
                                 type, message_text);
    if (!plain) return fail_unless_decodable(std::move(plain).error());

    auto content = read_bound_content(as_text(*plain));
    // Wiped as soon as it has been parsed, whether or not the parsing succeeded.
    sodium_memzero(plain->data(), plain->size());
    if (!content) return std::move(content).error().context("decode trusted bound E2EE content");

    // The outer fields can be rewritten in transit, while these come from the sender's encrypted
    // text. An envelope sealed for event A but delivered as event B decrypts and is refused here.
    // By then the session has moved on, so the same envelope will not decrypt a second time.
    // content_kind has no expected value here and is left to the caller.
    if (content->version != 1 || content->conversation_id != conversation_id ||
        content->sender_device_id != envelope->sender_device_id ||
        content->recipient_device_id != identity.device_id ||
        content->client_event_id != client_event_id) {
        return Error("trusted decrypted E2EE content binding mismatch");
    }
    return content;
}

// Decodes the base64url text and parses it, then requires the device id inside the bundle to equal
// the one asked for, so one device's bundle cannot be used for another.
Result<trust::DeliveryKeyBundle> decode_sender_delivery_bundle(const Uuid& device_id,
                                                               std::string_view key_bundle) {
    auto raw = decode_base64url(key_bundle);
    if (!raw) return std::move(raw).error().context("decode sender delivery key bundle");
    auto bundle = trust::parse_delivery_key_bundle(*raw);
    if (!bundle) return std::move(bundle).error().context("decode sender delivery key bundle");
    if (bundle->device_id != device_id) return Error("sender delivery bundle binding mismatch");
    return bundle;
}

}  // namespace quorvel::crypto
