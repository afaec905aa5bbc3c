#pragma once
// The Noise protocol Noise_XX_25519_ChaChaPoly_SHA256 on libsodium: the handshake state
// of either role and the two transport cipher states it splits into. Every key of the
// handshake (static, ephemeral, chaining and cipher keys) lives in one heap block per
// object that is wiped when the object is dropped; the objects move, never copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "quorvel/base/bytes.hpp"
#include "quorvel/base/result.hpp"

namespace quorvel::crypto {

inline constexpr std::string_view kNoiseProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// The largest Noise message, handshake or transport.
inline constexpr std::size_t kNoiseMaxMessageSize = 65535;
inline constexpr std::size_t kNoiseKeySize = 32;
inline constexpr std::size_t kNoiseTagSize = 16;

// A protocol name this implementation runs. Only kNoiseProtocolName is accepted; any other
// name fails with "unsupported Noise protocol name".
struct NoiseProtocol {
    std::string_view name;
};
Result<NoiseProtocol> parse_noise_protocol(std::string_view name);

enum class NoiseRole { initiator, responder };

// The transport phase: one cipher state for each direction and the final handshake hash.
// A failed decryption leaves the receiving nonce unchanged.
class NoiseTransport {
  public:
    NoiseTransport(NoiseTransport&&) noexcept;
    NoiseTransport& operator=(NoiseTransport&&) noexcept;
    ~NoiseTransport();

    // Errors: "Noise message is too long" (plaintext over 65,519 bytes), "Noise nonce
    // exhausted", "Noise state is empty" (moved from).
    Result<Bytes> encrypt(ByteView plaintext);
    // Errors: "Noise message is too short", "Noise message is too long", "Noise message
    // decryption failed", "Noise nonce exhausted", "Noise state is empty".
    Result<Bytes> decrypt(ByteView ciphertext);

    std::array<std::uint8_t, 32> handshake_hash() const;

    struct State;

  private:
    friend class NoiseHandshake;
    explicit NoiseTransport(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// One side of an XX handshake: "-> e", "<- e, ee, s, es", "-> s, se". After any failure
// the state refuses every further step ("Noise handshake has failed").
class NoiseHandshake {
  public:
    // Builds the state from the prologue and the 32-byte static private key, which is
    // copied. `fixed_ephemeral` replaces the fresh random ephemeral private key; it exists
    // for known-answer tests and must otherwise stay empty.
    static Result<NoiseHandshake> create(const NoiseProtocol& protocol, NoiseRole role,
                                         ByteView prologue,
                                         std::span<const std::uint8_t, 32> static_private,
                                         ByteView fixed_ephemeral = {});

    NoiseHandshake(NoiseHandshake&&) noexcept;
    NoiseHandshake& operator=(NoiseHandshake&&) noexcept;
    ~NoiseHandshake();

    // Writes this side's next message with `payload`. Errors: "Noise handshake message
    // out of turn", "Noise message is too long", "Noise DH with an invalid public key",
    // "Noise handshake has failed", "Noise state is empty".
    Result<Bytes> write_message(ByteView payload);
    // Reads the peer's next message; its payload must fit `payload_capacity` bytes.
    // Errors: "Noise handshake message out of turn", "Noise message is too short",
    // "Noise message is too long", "Noise payload buffer is too small", "Noise message
    // decryption failed", "Noise DH with an invalid public key", "Noise handshake has
    // failed", "Noise state is empty".
    Result<Bytes> read_message(ByteView message,
                               std::size_t payload_capacity = kNoiseMaxMessageSize);

    // True once all three messages have passed.
    bool is_finished() const;
    NoiseRole role() const;
    // The running handshake hash h; after the last message it is the handshake hash.
    std::array<std::uint8_t, 32> handshake_hash() const;
    // The peer's static public key once its message carried it.
    std::optional<std::array<std::uint8_t, 32>> remote_static() const;
    // This side's static public key.
    std::array<std::uint8_t, 32> local_static() const;

    // Split: the transport states (the initiator sends with the first key). Errors:
    // "Noise handshake is not finished", "Noise handshake has failed", "Noise state is empty".
    Result<NoiseTransport> into_transport() &&;

    struct State;

  private:
    explicit NoiseHandshake(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quorvel::crypto
