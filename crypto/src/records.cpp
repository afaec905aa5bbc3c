// Field tables of the records this library defines, on the shared record layer:
// read in any member order or as an array, unknown members skipped, every member
// required, repeats refused; written compact in declaration order.

#include "olm_support.hpp"
#include "quorvel/crypto/envelope.hpp"
#include "quorvel/crypto/identity.hpp"
#include "quorvel/crypto/snapshot.hpp"
#include "quorvel/json/schema.hpp"
#include "quorvel/records/schema.hpp"

namespace quorvel::json {

using quorvel::crypto::BoundContent;
using quorvel::crypto::DeviceKeyBundle;
using quorvel::crypto::EncryptedSession;
using quorvel::crypto::EncryptedSnapshot;
using quorvel::crypto::OlmEnvelope;
using quorvel::crypto::UnsignedKeyBundle;

// These five members are the ones DeviceKeyBundle carries before its signature, with the same
// names in the same order. Renaming or moving one changes the text encode_unsigned_key_bundle
// produces, so a change here belongs in the table below as well.
QUORVEL_JSON_RECORD(UnsignedKeyBundle, field<&UnsignedKeyBundle::version>("version"),
                    field<&UnsignedKeyBundle::device_id>("device_id"),
                    field<&UnsignedKeyBundle::curve25519>("curve25519"),
                    field<&UnsignedKeyBundle::ed25519>("ed25519"),
                    field<&UnsignedKeyBundle::fallback_key>("fallback_key"))

QUORVEL_JSON_RECORD(DeviceKeyBundle, field<&DeviceKeyBundle::version>("version"),
                    field<&DeviceKeyBundle::device_id>("device_id"),
                    field<&DeviceKeyBundle::curve25519>("curve25519"),
                    field<&DeviceKeyBundle::ed25519>("ed25519"),
                    field<&DeviceKeyBundle::fallback_key>("fallback_key"),
                    field<&DeviceKeyBundle::signature>("signature"))

QUORVEL_JSON_RECORD(BoundContent, field<&BoundContent::version>("version"),
                    field<&BoundContent::conversation_id>("conversation_id"),
                    field<&BoundContent::sender_device_id>("sender_device_id"),
                    field<&BoundContent::recipient_device_id>("recipient_device_id"),
                    field<&BoundContent::client_event_id>("client_event_id"),
                    field<&BoundContent::content_kind>("content_kind"),
                    field<&BoundContent::body>("body"))

QUORVEL_JSON_RECORD(OlmEnvelope, field<&OlmEnvelope::version>("version"),
                    field<&OlmEnvelope::sender_device_id>("sender_device_id"),
                    field<&OlmEnvelope::sender_curve25519>("sender_curve25519"),
                    field<&OlmEnvelope::recipient_device_id>("recipient_device_id"),
                    field<&OlmEnvelope::recipient_curve25519>("recipient_curve25519"),
                    field<&OlmEnvelope::olm_message>("olm_message"))

QUORVEL_JSON_RECORD(EncryptedSession, field<&EncryptedSession::peer_device_id>("peer_device_id"),
                    field<&EncryptedSession::pickle>("pickle"))

QUORVEL_JSON_RECORD(EncryptedSnapshot, field<&EncryptedSnapshot::version>("version"),
                    field<&EncryptedSnapshot::device_id>("device_id"),
                    field<&EncryptedSnapshot::public_bundle>("public_bundle"),
                    field<&EncryptedSnapshot::account_pickle>("account_pickle"),
                    field<&EncryptedSnapshot::sessions>("sessions"),
                    field<&EncryptedSnapshot::peer_pins>("peer_pins"))

}  // namespace quorvel::json

// The same six types that have a field table above. EncryptedSession is not read or written on its
// own below; it is needed as the entry type of a snapshot's sessions.
QUORVEL_JSON_CODEC(quorvel::crypto::UnsignedKeyBundle)
QUORVEL_JSON_CODEC(quorvel::crypto::DeviceKeyBundle)
QUORVEL_JSON_CODEC(quorvel::crypto::BoundContent)
QUORVEL_JSON_CODEC(quorvel::crypto::OlmEnvelope)
QUORVEL_JSON_CODEC(quorvel::crypto::EncryptedSession)
QUORVEL_JSON_CODEC(quorvel::crypto::EncryptedSnapshot)

namespace quorvel::crypto {

// Adds no check beyond the record read: the signature comes back as a plain member, unverified.
// Code that relies on the keys has to call verify_device_key_bundle, as restore_encrypted_snapshot
// does.
Result<DeviceKeyBundle> read_device_key_bundle(std::string_view json) {
    return json::read<DeviceKeyBundle>(json);
}

std::string encode_device_key_bundle(const DeviceKeyBundle& bundle) { return json::write(bundle); }

// No failure arises in this body: json::write gives the text directly, and the Result just wraps
// it.
Result<std::string> encode_unsigned_key_bundle(const UnsignedKeyBundle& bundle) {
    return json::write(bundle);
}

// No comparison is made here on version or content_kind, so judging their values is left to the
// caller.
Result<BoundContent> read_bound_content(std::string_view json) {
    return json::read<BoundContent>(json);
}

std::string encode_bound_content(const BoundContent& content) { return json::write(content); }

Result<OlmEnvelope> detail::read_olm_envelope_unchecked(std::string_view json) {
    return json::read<OlmEnvelope>(json);
}

// Takes the message as text so that a caller who already holds the base64 form need not encode it
// again. The type is tested first, so check_olm_message_format is reached only with one of the two
// known types.
Status detail::check_olm_envelope_message(std::size_t type, const std::string& message_text) {
    if (type != records::kOlmPreKeyMessage && type != records::kOlmNormalMessage) {
        return Error("invalid Olm message type " + std::to_string(type));
    }
    if (auto st = detail::check_olm_message_format(type, message_text); !st) {
        return std::move(st).error().context("invalid Olm message body");
    }
    return {};
}

// Runs both halves in turn. An envelope whose message fails the check is dropped, and the caller
// gets the error alone.
Result<OlmEnvelope> read_olm_envelope(std::string_view json) {
    auto envelope = detail::read_olm_envelope_unchecked(json);
    if (!envelope) return envelope;
    const auto& message = envelope->olm_message;
    // The record holds the body as decoded bytes while the check wants libolm's text form, so the
    // body is encoded again here.
    if (auto st =
            detail::check_olm_envelope_message(message.type, encode_base64_unpadded(message.body));
        !st) {
        return std::move(st).error();
    }
    return envelope;
}

std::string encode_olm_envelope(const OlmEnvelope& envelope) { return json::write(envelope); }

// Reads the record alone; restore_encrypted_snapshot goes on to check the version, the bundles and
// the pickles.
Result<EncryptedSnapshot> read_encrypted_snapshot_record(std::string_view json) {
    return json::read<EncryptedSnapshot>(json);
}

std::string write_encrypted_snapshot_record(const EncryptedSnapshot& snapshot) {
    // Sized up front: the text is as long as its pickles plus a little per entry, and a
    // snapshot with many sessions would otherwise be copied over and over as it grows.
    std::size_t estimate = 1024 + snapshot.account_pickle.size() + 512 * snapshot.peer_pins.size();
    // The estimate is a hint: too low costs a regrowth, not a wrong result. With an account pickle
    // of 4000 bytes, three pins and two session pickles of 500 bytes it is 1024 + 4000 + 1536 + 2
    // * 580 = 7720.
    for (const auto& session : snapshot.sessions) estimate += 80 + session.pickle.size();
    std::string out;
    out.reserve(estimate);
    // Appends to the reserved string; json::write would return a string of its own and leave the
    // reservation unused.
    json::write_to(snapshot, out);
    return out;
}

}  // namespace quorvel::crypto
