/*
 * Announces that the JSON description of each listed record and enum is a specialisation defined
 * in some .cpp file, so a field table elsewhere can name that type as a member. Such a table
 * stores only the address of the getter; the linker binds it, and the description is built on the
 * getter's first call, so initialisation order between files does not matter. Two small templates
 * at the end move enum values through untyped pointers for the enum tables.
 */
#pragma once
// The field tables of the wire records, for files that describe records of
// their own containing these (include only in .cpp files).

#include "quorvel/json/schema.hpp"
#include "quorvel/records/call.hpp"
#include "quorvel/records/common.hpp"
#include "quorvel/records/content.hpp"
#include "quorvel/records/session.hpp"
#include "quorvel/records/sync.hpp"
#include "quorvel/records/trust.hpp"

// Must be used at global scope with a fully qualified type, because the specialised name is
// reached from there. The expansion ends in its own semicolon, so uses take none.
#define QUORVEL_DECLARE_JSON_TYPE(T) \
    template <>                      \
    const ::quorvel::json::TypeDesc* quorvel::json::TypeOf<T>::get();

// Each declaration has to come before the first table that uses the type, since a member may not
// be specialised after it was implicitly instantiated. Vectors and optionals need no line:
// `std::vector<V2EventRoster>` gets its description from the generic template, which takes the
// getter declared here for its element.
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::ConversationKind)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::CallAction)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::LinkState)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::DeviceState)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::OlmWireMessage)

QUORVEL_DECLARE_JSON_TYPE(quorvel::records::ActivateRequest)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::ActivateResponse)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::RefreshedSession)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::StoredSession)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::Conversation)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::CreateConversationRequest)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::CreateConversationResponse)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::UploadBlobRequest)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::UploadBlobResponse)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::KeyBundleUpload)

QUORVEL_DECLARE_JSON_TYPE(quorvel::records::SyncV2Event)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::SyncV2Response)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::SyncErrorResponse)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::RecoverCursorResponse)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::V2EventRoster)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::V2EventEnvelope)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::V2OutboxPayload)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::SendV2EventResponse)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::GroupOlmEntry)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::GroupOlmEnvelope)

QUORVEL_DECLARE_JSON_TYPE(quorvel::records::DeliveryBoundary)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::DeliveryDevice)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::DeliveryAccount)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::DeliveryRoster)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::TrustSummary)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::AccountDevice)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::DevicesResponse)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::Response)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::TrustTransitionWire)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::TrustResponse)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::DeviceLinkSummary)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::NoiseRelayFrame)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::NoiseRelayResponse)

QUORVEL_DECLARE_JSON_TYPE(quorvel::records::CallOfferContent)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::CallControlContent)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::VoiceNoteContent)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::AttachmentContent)

QUORVEL_DECLARE_JSON_TYPE(quorvel::records::IceServer)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::IceConfigResponse)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::RtcSignalPayload)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::RtcSignalRequest)
QUORVEL_DECLARE_JSON_TYPE(quorvel::records::RtcSignalEnvelope)

namespace quorvel::records::detail {

// Fits `EnumDesc::get`. The result indexes `written`, so texts there follow enumerator order:
// `DeviceState::incomplete` gives 1 and selects the second text.
template <class E>
int enum_get(const void* p) {
    // Reads through E, not int, because these enums occupy one byte.
    return static_cast<int>(*static_cast<const E*>(p));
}
// Fits `EnumDesc::set`. The cast checks no range, so `value` must be one of E's enumerators.
template <class E>
void enum_set(void* p, int value) {
    *static_cast<E*>(p) = static_cast<E>(value);
}

}  // namespace quorvel::records::detail
