#pragma once
// The five interface sounds, compiled into the program from app/assets/sounds.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorvel::app {

// The WAV bytes of the sound with exactly this name ("error", "call_end", "call_ring",
// "message_in", "message_out"); absent for any other name.
std::optional<std::span<const std::uint8_t>> embedded_sound(std::string_view name);

}  // namespace quorvel::app
