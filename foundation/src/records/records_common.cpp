/*
 * Maps the shared enums to and from text and describes them, along with OlmWireMessage, for JSON.
 * Each enum has a table of written names indexed by its number and a table of accepted names
 * paired with numbers. The text functions and the TypeOf specialisations use the same tables, so
 * plain text and JSON agree. Call actions also have a separate pair of functions for content
 * kinds.
 */
#include "quorvel/records/schema.hpp"

namespace quorvel::records {
namespace {

// The position in each of these four arrays is the enumerator's number, so reordering an enum
// without its array would write the wrong names.
constexpr std::string_view kConversationKinds[] = {"direct", "group"};
constexpr std::string_view kCallActions[] = {"answer", "reject", "hangup"};
constexpr std::string_view kLinkStates[] = {"pending",  "claimed",   "approved", "key_setup",
                                            "consumed", "cancelled", "expired"};
constexpr std::string_view kDeviceStates[] = {"active", "incomplete", "security_blocked",
                                              "revoked"};

// Accepted names carry their number explicitly, which lets several names lead to one value. Each
// number must agree with the position in the written array.
constexpr json::EnumText kConversationKindTexts[] = {{"direct", 0}, {"group", 1}};
constexpr json::EnumText kCallActionTexts[] = {{"answer", 0}, {"reject", 1}, {"hangup", 2}};
constexpr json::EnumText kLinkStateTexts[] = {{"pending", 0},   {"claimed", 1},  {"approved", 2},
                                              {"key_setup", 3}, {"consumed", 4}, {"cancelled", 5},
                                              {"expired", 6}};
// Two names share the value 1: "pending_key_setup" is accepted on input, but the value is written
// back as "incomplete".
constexpr json::EnumText kDeviceStateTexts[] = {{"active", 0},
                                                {"incomplete", 1},
                                                {"pending_key_setup", 1},
                                                {"security_blocked", 2},
                                                {"revoked", 3}};

// Tries the entries in order and compares exactly, case included. Unknown or empty text gives
// nullopt, and N is deduced from the table, so new entries are picked up.
template <class E, std::size_t N>
std::optional<E> lookup(const json::EnumText (&texts)[N], std::string_view text) {
    for (const auto& t : texts) {
        if (t.text == text) return static_cast<E>(t.value);
    }
    return std::nullopt;
}

}  // namespace

// Like the three overloads below, this indexes without a range check, so the enum must hold a
// declared value. The view refers to a string literal and stays valid for the whole run.
std::string_view to_text(ConversationKind kind) {
    return kConversationKinds[static_cast<int>(kind)];
}
std::string_view to_text(CallAction action) { return kCallActions[static_cast<int>(action)]; }
std::string_view to_text(LinkState state) { return kLinkStates[static_cast<int>(state)]; }
std::string_view to_text(DeviceState state) { return kDeviceStates[static_cast<int>(state)]; }

std::optional<ConversationKind> conversation_kind_from_text(std::string_view text) {
    return lookup<ConversationKind>(kConversationKindTexts, text);
}
std::optional<CallAction> call_action_from_text(std::string_view text) {
    return lookup<CallAction>(kCallActionTexts, text);
}
std::optional<LinkState> link_state_from_text(std::string_view text) {
    return lookup<LinkState>(kLinkStateTexts, text);
}
std::optional<DeviceState> device_state_from_text(std::string_view text) {
    return lookup<DeviceState>(kDeviceStateTexts, text);
}

std::string_view content_kind_of(CallAction action) {
    switch (action) {
        case CallAction::answer:
            return "call_answer";
        case CallAction::reject:
            return "call_reject";
        case CallAction::hangup:
            return "call_hangup";
    }
    // Reached only when the value matches none of the cases, which is then treated as a hangup.
    return "call_hangup";
}

// The inverse of content_kind_of for its three names. Unknown text gives nullopt here, not the
// hangup fallback.
std::optional<CallAction> call_action_from_content_kind(std::string_view content_kind) {
    if (content_kind == "call_answer") return CallAction::answer;
    if (content_kind == "call_reject") return CallAction::reject;
    if (content_kind == "call_hangup") return CallAction::hangup;
    return std::nullopt;
}

}  // namespace quorvel::records

namespace quorvel::json {

using namespace quorvel::records;

// Both objects are static because the type keeps the address of desc. The accessors are
// instantiated for each enum, which lets the JSON layer read and set the value through an untyped
// pointer. ACCEPTED serves reading and WRITTEN serves writing.
#define QUORVEL_ENUM_TYPE(E, NAME, ACCEPTED, WRITTEN)                                      \
    template <>                                                                            \
    const TypeDesc* TypeOf<E>::get() {                                                     \
        static const EnumDesc desc{NAME, ACCEPTED, WRITTEN, &records::detail::enum_get<E>, \
                                   &records::detail::enum_set<E>};                         \
        static const TypeDesc type = enum_type(&desc);                                     \
        return &type;                                                                      \
    }

QUORVEL_ENUM_TYPE(ConversationKind, "ConversationKind", kConversationKindTexts, kConversationKinds)
QUORVEL_ENUM_TYPE(CallAction, "CallAction", kCallActionTexts, kCallActions)
QUORVEL_ENUM_TYPE(LinkState, "LinkState", kLinkStateTexts, kLinkStates)
QUORVEL_ENUM_TYPE(DeviceState, "DeviceState", kDeviceStateTexts, kDeviceStates)

template <>
const TypeDesc* TypeOf<OlmWireMessage>::get() {
    // The second argument names the description for a member explicitly. Under usize_type the
    // writer reads type as a std::uint64_t, and body as a byte vector that it writes in unpadded
    // standard base64.
    static const FieldDesc fields[] = {
        field<&OlmWireMessage::type>("type", &usize_type),
        field<&OlmWireMessage::body>("body", &base64_type<Base64Form::standard_lenient>),
    };
    // Each static points to the one before it, so all three must last as long as the returned
    // pointer is used.
    static const RecordDesc record{"OlmWireMessage", fields};
    static const TypeDesc type = record_type(&record);
    return &type;
}

}  // namespace quorvel::json

QUORVEL_JSON_CODEC(quorvel::records::ConversationKind)
QUORVEL_JSON_CODEC(quorvel::records::CallAction)
QUORVEL_JSON_CODEC(quorvel::records::LinkState)
QUORVEL_JSON_CODEC(quorvel::records::DeviceState)
QUORVEL_JSON_CODEC(quorvel::records::OlmWireMessage)
