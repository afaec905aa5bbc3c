// Feeds arbitrary bytes to the record readers. Both reading paths must agree
// on every input, and a record that reads must write a text that reads back to
// the same record.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quorvel/records/schema.hpp"

using namespace quorvel;

namespace {

template <class T>
void check(std::string_view text) {
    auto fast = json::read<T>(text);
    T exact{};
    const Status slow = json::read_value_exact(json::type_of<T>(), &exact, text);
    if (fast.ok() != slow.ok()) std::abort();
    if (!fast.ok()) {
        if (fast.error().message() != slow.error().message()) std::abort();
        return;
    }
    if (!(*fast == exact)) std::abort();
    const std::string written = json::write(*fast);
    auto again = json::read<T>(written);
    if (!again.ok() || !(*again == *fast)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check<records::SyncV2Response>(text);
    check<records::SyncErrorResponse>(text);
    check<records::StoredSession>(text);
    check<records::Conversation>(text);
    check<records::DevicesResponse>(text);
    check<records::DeviceLinkSummary>(text);
    check<records::DeliveryRoster>(text);
    check<records::GroupOlmEnvelope>(text);
    check<records::VoiceNoteContent>(text);
    check<records::CallControlContent>(text);
    check<records::RtcSignalEnvelope>(text);
    check<records::IceConfigResponse>(text);
    check<records::OlmWireMessage>(text);
    records::read_stored_session_entry(text);
    return 0;
}
