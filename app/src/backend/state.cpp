#include "backend/state.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "backend/data_dir.hpp"

namespace quorvel::app {

SharedFlag make_shared_flag(bool initial) { return std::make_shared<std::atomic<bool>>(initial); }

std::size_t RandomKeyedUuidHash::operator()(const Uuid& id) const noexcept {
    static const auto key = [] {
        std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
        if (sodium_init() < 0) std::abort();
        randombytes_buf(k.data(), k.size());
        return k;
    }();
    std::array<unsigned char, crypto_shorthash_BYTES> out{};
    crypto_shorthash(out.data(), id.bytes.data(), id.bytes.size(), key.data());
    std::size_t h = 0;
    std::memcpy(&h, out.data(), std::min(sizeof h, out.size()));
    return h;
}

CallFlags make_call_flags(bool running, bool connected) {
    return CallFlags{make_shared_flag(running), make_shared_flag(false),
                     make_shared_flag(connected), make_shared_flag(false), make_shared_flag(false)};
}

QString startup_status(bool store_open, bool activated, bool key_loaded) {
    if (!store_open) return QStringLiteral("Не удалось открыть локальную базу");
    if (!activated) return QStringLiteral("Проверяем сервер…");
    if (key_loaded) return QStringLiteral("Сессия восстановлена · E2EE запускается");
    return QStringLiteral("Сессия восстановлена · хранилище E2EE недоступно");
}

std::unique_ptr<ChatBackendState> create_backend_state() {
    auto state = std::make_unique<ChatBackendState>();

    // The local database lives in the private data directory. When the directory cannot
    // be prepared there is no store for this run.
    std::optional<std::filesystem::path> database_path;
    if (auto dir = prepare_data_directory(); dir.ok()) {
        database_path = *dir / "client.sqlite3";
    }

    // Still to come with the local store, in this order: open the database at
    // `database_path` (schema and migrations; on success `store_path` is that path);
    // with the store, the local account, then the stored session (`access_token`) and
    // the E2EE pickle key (`e2ee_store_key`) from the secret store; up to 200
    // conversations with the first one selected and its newest messages; the Markdown
    // cache of the loaded text rows; the account device list; and the four interface
    // settings. Until then nothing is opened and the state starts empty.
    // Once the store exists this becomes the outcome of opening it.
    const bool store_open = database_path.has_value();
    const bool activated = state->access_token.has_value();
    const bool key_loaded = state->e2ee_store_key.has_value();

    PropertyValues& p = state->properties;
    p.message_count = static_cast<std::int32_t>(state->messages.size());
    p.conversation_count = static_cast<std::int32_t>(state->conversations.size());
    p.account_device_count = static_cast<std::int32_t>(state->account_devices.size());
    p.status = startup_status(store_open, activated, key_loaded);
    p.activated = activated;
    p.e2ee_ready = key_loaded;
    p.voice_volume = 100;
    p.language = QStringLiteral("ru");
    p.theme = QStringLiteral("system");
    p.motion_mode = QStringLiteral("system");
    p.reduced_motion = false;
    p.peer_presence = QStringLiteral("Статус неизвестен");
    p.call_state = QStringLiteral("Нет активного звонка");
    p.call_phase = QStringLiteral("idle");
    p.device_link_state = QStringLiteral("idle");
    p.target_link_state = QStringLiteral("idle");
    p.device_trust_state = QStringLiteral("not_verified");
    return state;
}

}  // namespace quorvel::app
