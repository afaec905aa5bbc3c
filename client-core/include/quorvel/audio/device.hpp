#pragma once
// The default sound devices through alsa-lib: capture of interleaved float frames at the
// device's own rate and channel count, and playback of interleaved float frames. Both wait
// on the device with 100 ms time-outs, so a thread that reads or writes gets control back
// often enough to re-check its stop flags even when a device stalls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quorvel/base/result.hpp"

namespace quorvel::audio {

// User-facing texts of the device failures.
inline constexpr std::string_view kNoMicrophoneText = "Микрофон не найден";
inline constexpr std::string_view kMicrophoneConfigText =
    "Не удалось получить конфигурацию микрофона";
inline constexpr std::string_view kMicrophoneOpenText = "Не удалось открыть микрофон";
inline constexpr std::string_view kNoPlaybackDeviceText = "Устройство воспроизведения недоступно";
inline constexpr std::string_view kUndecodableVoiceText = "Не удалось декодировать голосовое";

// How long one wait on a device may block before control returns to the caller.
inline constexpr int kDeviceWaitMs = 100;

// Replaces alsa-lib's error printer (which writes to stderr) with a silent one. Safe to
// call from any thread, any number of times; the work happens once per process. Every
// open below calls it first.
void silence_alsa_errors();

// Why a capture device could not be opened; each has its own text above.
enum class CaptureFailure {
    no_device,    // no default input (kNoMicrophoneText)
    no_config,    // its configuration could not be read (kMicrophoneConfigText)
    cannot_open,  // the device is busy or not open to this user, or the stream could not be
                  // set up or started (kMicrophoneOpenText)
};

std::string_view capture_failure_text(CaptureFailure failure);

// The default input device, running. Frames arrive as interleaved floats: FLOAT_LE when
// the device offers it, else S16_LE converted (x / 32768).
class Capture {
  public:
    // Opens "default" with its own configuration: FLOAT_LE (or S16_LE), the rate nearest to
    // `preferred_rate` and the channel count nearest to `preferred_channels` that the
    // device allows, about 10 ms periods. The error's message is the failure's text.
    struct OpenError {
        CaptureFailure failure;
        std::string detail;  // alsa-lib's own text, for logs
    };
    static std::variant<Capture, OpenError> open_default(std::uint32_t preferred_rate = 48000,
                                                         std::uint32_t preferred_channels = 1);

    Capture(Capture&&) noexcept;
    Capture& operator=(Capture&&) noexcept;
    ~Capture();

    std::uint32_t rate() const;
    std::uint32_t channels() const;

    // Outcome of one read.
    struct Read {
        std::size_t frames = 0;  // complete frames written to the front of `out`
        bool ended = false;      // the stream is gone: no further frame will come
    };
    // Waits up to kDeviceWaitMs for input, then reads as many whole frames as are ready and
    // fit in `out` (whose size is a multiple of channels()). frames == 0 and !ended is a
    // time-out: check the stop flags and call again. An overrun is recovered from silently.
    Read read(std::span<float> out);

  private:
    struct Impl;
    explicit Capture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The default output device, prepared for interleaved float frames.
class Playback {
  public:
    // Opens "default" for FLOAT_LE at `rate` and `channels` (the nearest the device allows;
    // see rate() and channels()). The error text is kNoPlaybackDeviceText.
    static Result<Playback> open_default(std::uint32_t rate, std::uint32_t channels);

    Playback(Playback&&) noexcept;
    Playback& operator=(Playback&&) noexcept;
    ~Playback();  // drops what is still queued

    std::uint32_t rate() const;
    std::uint32_t channels() const;

    // Writes whole frames, waiting at most kDeviceWaitMs at a time for room; gives back the
    // number of frames taken (0 after a time-out, so the caller can check its flags). An
    // underrun is recovered from and the write goes on.
    Result<std::size_t> write(std::span<const float> frames);
    // Writes every frame, waiting as long as it takes.
    Status write_all(std::span<const float> frames);
    // Blocks until everything written has been played.
    Status drain();
    // Throws away what is queued and stops at once.
    void drop();
    // Throws away what is queued and makes the device ready again: the next write starts
    // the stream afresh, so it sounds at once.
    Status discard_queued();
    // Frames written but not yet played: what waits in the device (0 while it is stopped
    // or has run dry). Safe to call while another thread writes.
    std::size_t queued_frames() const;

  private:
    struct Impl;
    explicit Playback(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::audio
