/*
 * Applies a changed setting in steps: the incoming text or number is brought to an accepted value,
 * that value goes to the window property, and the same value goes to the settings writer under its
 * metadata key. Property and stored text therefore agree. The property is set first because the
 * save takes the string by move.
 */
#include "backend/settings/settings.hpp"

#include <algorithm>
#include <limits>

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/core/worker.hpp"
#include "quorvel/store/account.hpp"

namespace quorvel::app {

namespace {

void save_setting(ChatBackend& backend, std::string_view key, std::string value) {
    ChatBackendState& state = backend_state_mut(backend);
    // Without a store path the change lives in the property alone and is gone with the run; no
    // error is reported.
    if (!state.store_path) return;
    state.settings_writer.write(*state.store_path, key, std::move(value));
}

}  // namespace

// Both bounds are inclusive: 20 becomes 50, 120 stays and 250 becomes 200.
std::int32_t clamp_voice_volume(std::int32_t percent) {
    return std::clamp(percent, kMinVoiceVolume, kMaxVoiceVolume);
}

// ---------------------------------------------------------------- the invokables

void update_theme(ChatBackend& backend, std::string theme) {
    std::string value = store::theme_setting(theme);
    set_theme(backend, qstring_from_utf8(value));
    save_setting(backend, store::metadata_key::kTheme, std::move(value));
}

void update_motion_mode(ChatBackend& backend, std::string mode) {
    std::string value = store::motion_mode_setting(mode);
    set_motion_mode(backend, qstring_from_utf8(value));
    // Compares the normalised text, so it has to run before the save below moves the string away.
    set_reduced_motion(backend, value == "reduced");
    save_setting(backend, store::metadata_key::kMotionMode, std::move(value));
}

// A language change also raises the transcript revision, so the window reads its
// transcript texts again; it rises on every call, the same language included.
void update_language(ChatBackend& backend, std::string language) {
    std::string value = store::language_setting(language);
    const std::int32_t revision = backend_state(backend).properties.transcript_revision;
    set_language(backend, qstring_from_utf8(value));
    save_setting(backend, store::metadata_key::kLanguage, std::move(value));
    // At the largest int32 the revision stays put, since one more would overflow a signed type.
    set_transcript_revision(
        backend, revision == std::numeric_limits<std::int32_t>::max() ? revision : revision + 1);
}

void update_voice_volume(ChatBackend& backend, std::int32_t percent) {
    const std::int32_t value = clamp_voice_volume(percent);
    set_voice_volume(backend, value);
    save_setting(backend, store::metadata_key::kVoiceVolume, std::to_string(value));
}

}  // namespace quorvel::app
