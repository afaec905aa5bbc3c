/*
 * Creates and settles the atomics that the GUI thread shares with workers, hashes event ids for
 * the rendering cache, fills that cache and picks the start-up status line. Apart from the
 * process-wide hash key, the functions keep no state of their own.
 */
#include "backend/core/state.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace quorvel::app {

SharedFlag make_shared_flag(bool initial) { return std::make_shared<std::atomic<bool>>(initial); }

std::size_t RandomKeyedUuidHash::operator()(const Uuid& id) const noexcept {
    static const auto key = [] {
        std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
        // Comes before the key is drawn; a noexcept hash cannot report failure, so the process
        // ends.
        if (sodium_init() < 0) std::abort();
        randombytes_buf(k.data(), k.size());
        return k;
    }();
    std::array<unsigned char, crypto_shorthash_BYTES> out{};
    crypto_shorthash(out.data(), id.bytes.data(), id.bytes.size(), key.data());
    std::size_t h = 0;
    // The smaller size bounds the copy: a 4-byte size_t takes the first 4 of the 8 hash bytes.
    std::memcpy(&h, out.data(), std::min(sizeof h, out.size()));
    return h;
}

void render_message_html_map(const std::vector<MessageRow>& rows, MarkdownCache& map) {
    for (const auto& row : rows) {
        if (row.content_kind != "text") continue;
        // Replaces an existing entry, so a changed text is rendered anew; ids absent from `rows`
        // keep theirs.
        map[row.client_event_id] = render_markdown_html(row.text);
    }
}

CallFlags make_call_flags(bool running, bool connected) {
    return CallFlags{make_shared_flag(running), make_shared_flag(false),
                     make_shared_flag(connected), make_shared_flag(false), make_shared_flag(false)};
}

RecordingFlags make_recording_flags() {
    return RecordingFlags{make_shared_flag(true),
                          std::make_shared<std::atomic<RecordingFate>>(RecordingFate::open)};
}

bool settle_recording(const RecordingFlags& flags, RecordingFate fate) {
    RecordingFate open = RecordingFate::open;
    // After `cancelled` has won, a later `send` gets false and changes nothing.
    return flags.fate->compare_exchange_strong(open, fate);
}

QString startup_status(bool store_open, bool activated, bool key_loaded) {
    if (!store_open) return QStringLiteral("Не удалось открыть локальную базу");
    if (!activated) return QStringLiteral("Проверяем сервер…");
    if (key_loaded) return QStringLiteral("Сессия восстановлена · E2EE запускается");
    return QStringLiteral("Сессия восстановлена · хранилище E2EE недоступно");
}

}  // namespace quorvel::app
