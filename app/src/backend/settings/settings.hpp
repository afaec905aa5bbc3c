#pragma once
// The window's settings: theme, motion, language and voice volume. Each invokable
// (below) normalises its value, sets the property at once and hands the save to
// the settings writer, which writes the store's settings table on a thread of its own:
// a click, or a slider dragged through many values, never waits for SQLite on the GUI
// thread. Writes of one key keep their order; only the newest value still waiting is
// written. A failed write is dropped: the setting stays in effect while the program runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

class ChatBackend;

namespace quorvel::app {

// Voice playback volume in percent, as the backend keeps it.
inline constexpr std::int32_t kMinVoiceVolume = 50;
inline constexpr std::int32_t kMaxVoiceVolume = 200;

std::int32_t clamp_voice_volume(std::int32_t percent);

class SettingsWriter {
  public:
    SettingsWriter();
    // Waits, for a bounded time, until the writes already handed over are done, so that a
    // setting changed just before the window closes is still there at the next start.
    ~SettingsWriter();
    SettingsWriter(const SettingsWriter&) = delete;
    SettingsWriter& operator=(const SettingsWriter&) = delete;

    // Queues `value` for `key` in the store at `store_path`, replacing a value of the same
    // key that is still waiting, and starts the writing thread when none runs. When no
    // thread can be started the value is written on the calling thread instead.
    void write(const std::filesystem::path& store_path, std::string_view key, std::string value);

    // Waits until every write handed over so far has been tried; false if `limit` passed.
    bool wait_idle(std::chrono::milliseconds limit);

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable idle;
        // (store path, key) -> newest value not yet written.
        std::map<std::pair<std::string, std::string>, std::string> pending;
        bool writing = false;
    };
    static void drain(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
};

// The settings invokables ChatBackend forwards (core/host.hpp says how they run).
void update_voice_volume(ChatBackend& backend, std::int32_t percent);
void update_language(ChatBackend& backend, std::string language);
void update_theme(ChatBackend& backend, std::string theme);
void update_motion_mode(ChatBackend& backend, std::string mode);

}  // namespace quorvel::app
