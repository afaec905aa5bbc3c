#pragma once
// The window's settings: theme, motion, language and voice volume. Each invokable
// (below) normalises its value, sets the property at once and hands the save to the
// settings writer (core/settings_writer.hpp), which writes the store's settings table on a
// thread of its own: a click, or a slider dragged through many values, never waits for
// SQLite on the GUI thread. Writes of one key keep their order; only the newest value still
// waiting is written. A failed write is dropped: the setting stays in effect while the
// program runs.

#include <cstdint>
#include <string>

class ChatBackend;

namespace quorvel::app {

// Voice playback volume in percent, as the backend keeps it.
inline constexpr std::int32_t kMinVoiceVolume = 50;
inline constexpr std::int32_t kMaxVoiceVolume = 200;

std::int32_t clamp_voice_volume(std::int32_t percent);

// The settings invokables ChatBackend forwards (core/host.hpp says how they run).
void update_voice_volume(ChatBackend& backend, std::int32_t percent);
void update_language(ChatBackend& backend, std::string language);
void update_theme(ChatBackend& backend, std::string theme);
void update_motion_mode(ChatBackend& backend, std::string mode);

}  // namespace quorvel::app
