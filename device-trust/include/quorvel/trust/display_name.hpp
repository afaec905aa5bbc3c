#pragma once
// Device names and platform texts from the server or for a trust genesis pass one
// sanitiser before they are stored, sent or shown: no control, bidirectional
// override or zero-width characters, single spaces, and a bounded length.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::trust {

inline constexpr std::string_view kUnknownDeviceName = "Unknown device";
inline constexpr std::size_t kDeviceNameMaxChars = 80;
inline constexpr std::size_t kDevicePlatformMaxChars = 40;
inline constexpr std::size_t kGenesisPlatformMaxChars = 32;

// Removes C0 and C1 controls, DEL, U+200B..U+200D, U+202A..U+202E, U+2066..U+2069 and
// U+FEFF. Malformed UTF-8 is read as U+FFFD.
std::string strip_invisible_characters(std::string_view text);

// Strips invisible characters, joins the words between runs of Unicode white space
// with single spaces, keeps at most `max_chars` scalar values from the start, and
// gives "Unknown device" when nothing remains.
std::string sanitize_display_name(std::string_view text, std::size_t max_chars);

}  // namespace quorvel::trust
