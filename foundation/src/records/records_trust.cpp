/*
 * Describes in JSON terms the records for delivery rosters, account devices, trust state, device
 * linking and relayed frames. It holds mappings only, with no functions: a field list pairs struct
 * members with JSON names, and a codec registration follows for the same type. Larger records are
 * made of smaller ones: a DeliveryRoster holds accounts, an account holds a boundary and its
 * devices, and a device holds a key bundle. In both blocks the inner records stand ahead of the
 * ones that contain them.
 */
#include "quorvel/records/schema.hpp"

namespace quorvel::json {

using namespace quorvel::records;

// The members sequence, head_hash and revocation_epoch recur in different places: DeliveryBoundary
// and TrustSummary are objects of their own, nested as boundary and trust, while TrustResponse
// carries the three directly beside account_id. In DeviceLinkSummary only link_id, state and
// expires_at_ms are unmarked; the seven others are defaulted, so a link can be described before
// its target is known. Three time members, added_at_ms, last_seen_at_ms and expires_at_ms, also
// pass a timestamp type and a second name such as created_at, and both names matter when one is
// changed. NoiseRelayResponse lists its expires_at without either.
QUORVEL_JSON_RECORD(DeliveryBoundary, field<&DeliveryBoundary::sequence>("sequence"),
                    field<&DeliveryBoundary::head_hash>("head_hash"),
                    field<&DeliveryBoundary::revocation_epoch>("revocation_epoch"))

QUORVEL_JSON_RECORD(DeliveryDevice, field<&DeliveryDevice::device_id>("device_id"),
                    field<&DeliveryDevice::key_bundle>("key_bundle"))

QUORVEL_JSON_RECORD(DeliveryAccount, field<&DeliveryAccount::account_id>("account_id"),
                    field<&DeliveryAccount::boundary>("boundary"),
                    field<&DeliveryAccount::devices>("devices"))

QUORVEL_JSON_RECORD(DeliveryRoster, field<&DeliveryRoster::conversation_id>("conversation_id"),
                    field<&DeliveryRoster::accounts>("accounts"))

QUORVEL_JSON_RECORD(TrustSummary, field<&TrustSummary::sequence>("sequence"),
                    field<&TrustSummary::head_hash>("head_hash"),
                    field<&TrustSummary::revocation_epoch>("revocation_epoch"))

QUORVEL_JSON_RECORD(
    AccountDevice, field<&AccountDevice::device_id>("device_id"),
    field<&AccountDevice::name>("name"), field<&AccountDevice::platform>("platform"),
    field<&AccountDevice::state>("state"),
    field<&AccountDevice::added_at_ms>("added_at_ms", &timestamp_type, "created_at"),
    field<&AccountDevice::last_seen_at_ms>("last_seen_at_ms", &optional_timestamp_type,
                                           "last_seen_at", true),
    field<&AccountDevice::current>("current", defaulted))

QUORVEL_JSON_RECORD(DevicesResponse, field<&DevicesResponse::account_id>("account_id"),
                    field<&DevicesResponse::current_device_id>("current_device_id"),
                    field<&DevicesResponse::trust>("trust"),
                    field<&DevicesResponse::devices>("devices"))

QUORVEL_JSON_RECORD(Response, field<&Response::account_id>("account_id"),
                    field<&Response::trust>("trust"))

QUORVEL_JSON_RECORD(TrustTransitionWire, field<&TrustTransitionWire::signed_bytes>("signed_bytes"),
                    field<&TrustTransitionWire::signature>("signature"))

QUORVEL_JSON_RECORD(TrustResponse, field<&TrustResponse::account_id>("account_id"),
                    field<&TrustResponse::sequence>("sequence"),
                    field<&TrustResponse::head_hash>("head_hash"),
                    field<&TrustResponse::revocation_epoch>("revocation_epoch"),
                    field<&TrustResponse::transitions>("transitions"))

QUORVEL_JSON_RECORD(DeviceLinkSummary, field<&DeviceLinkSummary::link_id>("link_id"),
                    field<&DeviceLinkSummary::state>("state"),
                    field<&DeviceLinkSummary::expires_at_ms>("expires_at_ms", &timestamp_type,
                                                             "expires_at"),
                    field<&DeviceLinkSummary::target_name>("target_name", defaulted),
                    field<&DeviceLinkSummary::target_platform>("target_platform", defaulted),
                    field<&DeviceLinkSummary::sas>("sas", defaulted),
                    field<&DeviceLinkSummary::target_device_id>("target_device_id", defaulted),
                    field<&DeviceLinkSummary::target_bundle>("target_bundle", defaulted),
                    field<&DeviceLinkSummary::transcript_hash>("transcript_hash", defaulted),
                    field<&DeviceLinkSummary::target_pop>("target_pop", defaulted))

QUORVEL_JSON_RECORD(NoiseRelayFrame, field<&NoiseRelayFrame::sender_role>("sender_role"),
                    field<&NoiseRelayFrame::frame_sequence>("frame_sequence"),
                    field<&NoiseRelayFrame::frame>("frame"))

QUORVEL_JSON_RECORD(NoiseRelayResponse,
                    field<&NoiseRelayResponse::protocol_version>("protocol_version"),
                    field<&NoiseRelayResponse::capability_hash>("capability_hash"),
                    field<&NoiseRelayResponse::origin_hash>("origin_hash"),
                    field<&NoiseRelayResponse::expires_at>("expires_at"),
                    field<&NoiseRelayResponse::peer_frames>("peer_frames"))

}  // namespace quorvel::json

// The types are named in full because these lines stand outside the namespaces. A new record needs
// an entry here as well as a field list above, and a nested one fits the existing order when it
// comes before its container.
QUORVEL_JSON_CODEC(quorvel::records::DeliveryBoundary)
QUORVEL_JSON_CODEC(quorvel::records::DeliveryDevice)
QUORVEL_JSON_CODEC(quorvel::records::DeliveryAccount)
QUORVEL_JSON_CODEC(quorvel::records::DeliveryRoster)
QUORVEL_JSON_CODEC(quorvel::records::TrustSummary)
QUORVEL_JSON_CODEC(quorvel::records::AccountDevice)
QUORVEL_JSON_CODEC(quorvel::records::DevicesResponse)
QUORVEL_JSON_CODEC(quorvel::records::Response)
QUORVEL_JSON_CODEC(quorvel::records::TrustTransitionWire)
QUORVEL_JSON_CODEC(quorvel::records::TrustResponse)
QUORVEL_JSON_CODEC(quorvel::records::DeviceLinkSummary)
QUORVEL_JSON_CODEC(quorvel::records::NoiseRelayFrame)
QUORVEL_JSON_CODEC(quorvel::records::NoiseRelayResponse)
