// The key material of a Noise handshake is wiped before its memory is released. This
// binary replaces the global allocation functions: every block records its size in a
// header, and while a test watches, each block is scanned for the test's private-key
// patterns before it goes back to malloc. Nothing reads memory it does not own.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "quorvel/crypto/noise.hpp"

namespace {

constexpr std::size_t kHeader = 16;  // keeps the default new alignment
std::atomic<bool> watching{false};
std::atomic<int> found{0};
std::uint8_t patterns[2][32];

void scan(const std::uint8_t* p, std::size_t n) {
    for (const auto& pattern : patterns) {
        for (std::size_t i = 0; i + sizeof pattern <= n; ++i) {
            if (std::memcmp(p + i, pattern, sizeof pattern) == 0) {
                found.fetch_add(1);
                return;
            }
        }
    }
}

}  // namespace

void* operator new(std::size_t n) {
    auto* block = static_cast<std::uint8_t*>(std::malloc(n + kHeader));
    if (!block) throw std::bad_alloc();
    std::memcpy(block, &n, sizeof n);
    return block + kHeader;
}

void operator delete(void* p) noexcept {
    if (!p) return;
    auto* block = static_cast<std::uint8_t*>(p) - kHeader;
    if (watching.load()) {
        std::size_t n;
        std::memcpy(&n, block, sizeof n);
        scan(static_cast<const std::uint8_t*>(p), n);
    }
    std::free(block);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace quorvel::crypto {
namespace {

struct Watch {
    Watch() {
        found = 0;
        watching = true;
    }
    ~Watch() { watching = false; }
};

TEST(NoiseWipe, TheScannerSeesAKeyLeftInReleasedMemory) {
    std::memset(patterns[0], 0x77, 32);
    std::memset(patterns[1], 0x66, 32);
    Watch watch;
    {
        std::vector<std::uint8_t> careless(patterns[0], patterns[0] + 32);
        careless.push_back(0);
    }
    EXPECT_GT(found.load(), 0);
}

TEST(NoiseWipe, StaticAndEphemeralKeysAreWipedOnDrop) {
    std::array<std::uint8_t, 32> static_key;
    std::array<std::uint8_t, 32> ephemeral;
    static_key.fill(0x77);
    ephemeral.fill(0x66);
    std::memcpy(patterns[0], static_key.data(), 32);
    std::memcpy(patterns[1], ephemeral.data(), 32);
    std::array<std::uint8_t, 32> other_static;
    std::array<std::uint8_t, 32> other_ephemeral;
    other_static.fill(0x55);
    other_ephemeral.fill(0x44);
    const auto protocol = *parse_noise_protocol(kNoiseProtocolName);

    Watch watch;
    {  // dropped in the middle of the handshake
        auto initiator = std::move(
            *NoiseHandshake::create(protocol, NoiseRole::initiator, {}, static_key, ephemeral));
        ASSERT_TRUE(initiator.write_message({}).ok());
    }
    {  // a whole handshake, split, and the transport dropped
        auto initiator = std::move(
            *NoiseHandshake::create(protocol, NoiseRole::initiator, {}, static_key, ephemeral));
        auto responder = std::move(*NoiseHandshake::create(protocol, NoiseRole::responder, {},
                                                           other_static, other_ephemeral));
        auto m1 = initiator.write_message({});
        ASSERT_TRUE(responder.read_message(*m1).ok());
        auto m2 = responder.write_message({});
        ASSERT_TRUE(initiator.read_message(*m2).ok());
        auto m3 = initiator.write_message({});
        ASSERT_TRUE(responder.read_message(*m3).ok());
        auto moved = std::move(initiator);  // a moved-from state holds nothing
        auto transport = std::move(moved).into_transport();
        ASSERT_TRUE(transport.ok());
    }
    EXPECT_EQ(found.load(), 0);
}

}  // namespace
}  // namespace quorvel::crypto
