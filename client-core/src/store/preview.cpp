#include <cstdio>

#include "content_probe.hpp"
#include "quorvel/base/utf8.hpp"
#include "quorvel/store/sync.hpp"

namespace quorvel::store {
namespace {

// "MM:SS" with at least two digits each; at least one second.
std::string duration_text(ByteView body) {
    auto duration = voice_note_duration_ms(body);
    if (!duration) return "00:00";
    std::uint64_t seconds = *duration / 1000;
    if (seconds < 1) seconds = 1;
    char buffer[32];
    int n = std::snprintf(buffer, sizeof buffer, "%02llu:%02llu",
                          static_cast<unsigned long long>(seconds / 60),
                          static_cast<unsigned long long>(seconds % 60));
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::string event_preview_text([[maybe_unused]] std::string_view event_kind,
                               std::string_view content_kind, ByteView body, bool decrypted) {
    // Any event still without decrypted content shows the lock, whatever its kind: a
    // group envelope or an outbox payload is ciphertext wrapped in JSON and means nothing
    // to the reader.
    if (!decrypted) return "🔒 Ожидает расшифровки";
    if (content_kind == kUndecryptableContentKind) return "Получено сообщение с ошибкой E2EE";
    if (content_kind == "edit") return "Сообщение изменено";
    if (content_kind == "voice") return "▶ Голосовое сообщение · " + duration_text(body);
    if (content_kind == "attachment") {
        auto label = attachment_label(body);
        if (!label) return "📎 Файл";
        const bool image = label->mime.size() >= 6 && label->mime.compare(0, 6, "image/") == 0;
        return std::string(image ? "🖼" : "📎") + " " + label->file_name;
    }
    if (content_kind == "call_offer")
        return "☎ Входящий защищённый звонок · нажмите, чтобы ответить";
    if (content_kind == "call_answer") return "Звонок принят";
    if (content_kind == "call_reject") return "Звонок отклонён";
    if (content_kind == "call_hangup") return "Звонок завершён";
    if (is_valid_utf8(as_text(body))) return first_scalars(as_text(body), 160);
    return "Неподдерживаемое событие";
}

}  // namespace quorvel::store
