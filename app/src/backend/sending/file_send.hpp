#pragma once
// A file handed over for sending: read from where the user chose it when its turn comes,
// sealed under the event id it was handed over with, uploaded, and its record queued for
// every recipient device. The hand-over runner (sending/hand_over.hpp) drives it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/blob_send.hpp"
#include "backend/sending/hand_over.hpp"
#include "quorvel/api/client.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/store/handed_over.hpp"

namespace quorvel::app {

inline constexpr std::uint64_t kMaxAttachmentFileBytes = 25165824;  // 24 MiB
inline constexpr std::string_view kFileSentText = "Файл отправлен";

// A status text: `prefix` followed by `text`.
inline std::string prefixed(std::string_view prefix, std::string_view text) {
    std::string out(prefix);
    out += text;
    return out;
}

// The system's text for an errno value.
inline std::string os_error_text(int error) { return std::strerror(error); }

// Reads, seals, uploads and queues the file of `item` for `recipients` (this device left
// out). A file that can no longer be read, or a conversation whose roster has none of the
// recipients, can never be sent; an upload or a roster that fails now is held.
boost::asio::awaitable<SealOutcome> seal_kept_attachment(const api::DeviceApiClient& client,
                                                         const store::HandedOver& item,
                                                         std::vector<Uuid> recipients);

// The status a sent file ends with after the flush that followed its sealing.
std::string attachment_flush_text(const FlushReport& flushed);

}  // namespace quorvel::app
