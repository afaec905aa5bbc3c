#pragma once
// Identifiers of conversations, devices, accounts, events, blobs, calls and links.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/base/result.hpp"

namespace quorvel {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh random version-4 identifier from the system's secure random source.
    static Uuid new_v4();
    // Reads the four accepted layouts: 32 hex digits, the hyphenated 36-character
    // layout, that layout in braces, and "urn:uuid:" + hyphenated; either case.
    // Failures begin with "UUID parsing failed: ".
    static Result<Uuid> parse(std::string_view text);

    // Hyphenated lower-case, 36 characters.
    std::string to_string() const;
    bool is_nil() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
    friend bool operator==(const Uuid&, const Uuid&) = default;
};

struct UuidHash {
    std::size_t operator()(const Uuid& id) const noexcept;
};

}  // namespace quorvel
