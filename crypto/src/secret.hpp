#pragma once
// A key or nonce as a cipher's working copy, wiped when it goes out of scope.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::crypto::detail {

template <std::size_t N>
struct Secret {
    std::uint8_t bytes[N];
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { sodium_memzero(bytes, N); }
    std::span<const std::uint8_t, N> view() const {
        return std::span<const std::uint8_t, N>(bytes, N);
    }
};

}  // namespace quorvel::crypto::detail
