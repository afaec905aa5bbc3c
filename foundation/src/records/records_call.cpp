/*
 * Binds the members of the ICE configuration and RTC signalling records to their JSON keys. Most
 * types need only a field list, but RtcSignalPayload is described as a tagged object, whose "kind"
 * key names the variant and whose other fields sit beside it. The descriptions are reached through
 * TypeOf, the same entry point the scalar types use.
 */
#include "quorvel/records/schema.hpp"

namespace quorvel::json {

using namespace quorvel::records;

QUORVEL_JSON_RECORD(IceServer, field<&IceServer::urls>("urls"),
                    field<&IceServer::username>("username"),
                    field<&IceServer::credential>("credential"))

QUORVEL_JSON_RECORD(IceConfigResponse, field<&IceConfigResponse::ice_servers>("ice_servers"),
                    field<&IceConfigResponse::ttl_seconds>("ttl_seconds"))

namespace {

// Bound to RtcSignalPayload itself, so the accessor needs a pointer to the whole payload.
const FieldDesc kOpaqueFields[] = {field<&RtcSignalPayload::ciphertext>("ciphertext")};
const RecordDesc kOpaqueRecord{"Opaque", kOpaqueFields};
// The writer turns this variant into an object starting with "kind":"opaque", followed by
// ciphertext.
const TaggedVariant kPayloadVariants[] = {{"opaque", "RtcSignalPayload::Opaque", &kOpaqueRecord}};

}  // namespace

template <>
const TypeDesc* TypeOf<RtcSignalPayload>::get() {
    // Static because the type description below keeps its address. With a single variant the
    // payload is its own field holder, so both callbacks hand back the target unchanged.
    static const TaggedDesc tagged{
        "RtcSignalPayload",
        "kind",
        kPayloadVariants,
        [](void* target, int) -> void* { return target; },
        [](const void* target, const void** fields) {
            *fields = target;
            // Index into kPayloadVariants, which has one entry.
            return 0;
        },
    };
    static const TypeDesc type = tagged_type(&tagged);
    return &type;
}

// The request names only the target device; the envelope binds the same keys plus
// sender_device_id.
QUORVEL_JSON_RECORD(RtcSignalRequest, field<&RtcSignalRequest::type>("type"),
                    field<&RtcSignalRequest::version>("version"),
                    field<&RtcSignalRequest::call_id>("call_id"),
                    field<&RtcSignalRequest::conversation_id>("conversation_id"),
                    field<&RtcSignalRequest::target_device_id>("target_device_id"),
                    field<&RtcSignalRequest::payload>("payload"))

QUORVEL_JSON_RECORD(RtcSignalEnvelope, field<&RtcSignalEnvelope::type>("type"),
                    field<&RtcSignalEnvelope::version>("version"),
                    field<&RtcSignalEnvelope::call_id>("call_id"),
                    field<&RtcSignalEnvelope::conversation_id>("conversation_id"),
                    field<&RtcSignalEnvelope::sender_device_id>("sender_device_id"),
                    field<&RtcSignalEnvelope::target_device_id>("target_device_id"),
                    field<&RtcSignalEnvelope::payload>("payload"))

}  // namespace quorvel::json

QUORVEL_JSON_CODEC(quorvel::records::IceServer)
QUORVEL_JSON_CODEC(quorvel::records::IceConfigResponse)
QUORVEL_JSON_CODEC(quorvel::records::RtcSignalPayload)
QUORVEL_JSON_CODEC(quorvel::records::RtcSignalRequest)
QUORVEL_JSON_CODEC(quorvel::records::RtcSignalEnvelope)
