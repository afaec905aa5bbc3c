#pragma once
// Call audio: the microphone is encoded as 20 ms Opus packets and written to the local
// track; the peer's payloads are decoded and played. Four pieces linked by two bounded
// queues and the call's shared flags:
//
//   capture_call_microphone (blocking thread) -> MicPacketChannel (3) -> call_mic_sender_task
//   call_remote_track_task -> PayloadQueue (4) -> play_call_audio (blocking thread)
//
// Producers never wait for room: an item that finds its queue full is dropped. A queue is
// closed when either end stops, and the other end then stops too.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "call/opus_codec.hpp"
#include "call/webrtc_peer.hpp"
#include "quorvel/base/result.hpp"

namespace quorvel::audio {
class Playback;
}

namespace quorvel::call {

inline constexpr std::size_t kMicQueueCapacity = 3;
inline constexpr std::size_t kPayloadQueueCapacity = 4;
inline constexpr int kMinCaptureBlock = 160;
inline constexpr double kSpeakingLevel = 0.013;
inline constexpr std::size_t kPlayerBacklog = 3;
// A buffer written to a device that holds nothing (the start of the call, after a discard or
// after an underrun) goes after a cushion of silence: a packet that comes a little late then
// finds sound still playing instead of a device that has run dry. The cushion starts at the
// least; each underrun of a flowing stream adds a step, up to the most, and every stretch
// of kPlayerCushionRelax buffers without one takes back half a step: the delay follows how
// often packets come late, no more.
inline constexpr auto kPlayerCushion = std::chrono::milliseconds(3);
inline constexpr auto kPlayerCushionMost = std::chrono::milliseconds(20);
inline constexpr auto kPlayerCushionStep = std::chrono::milliseconds(2);
inline constexpr std::size_t kPlayerCushionRelax = 50;  // 1 s of 20 ms buffers
// When the device has held more than the cushion (and this slack) ahead of every one of
// this many buffers in a row, a late packet has left that much delay behind it: silent
// buffers are shortened by the excess until it is gone, so the delay goes without any sound
// thrown away.
inline constexpr std::size_t kPlayerTrimWindow = 10;
inline constexpr auto kPlayerTrimSlack = std::chrono::microseconds(1000);
// How long every new buffer may find sound still waiting ahead of it beyond the cushion, a
// quarter of its own length or more, before the player drops that backlog and catches up
// (sound that never falls silent leaves the delay nothing to shorten).
inline constexpr auto kPlayerSettle = std::chrono::seconds(1);
inline constexpr std::size_t kPlayerSettleShare = 4;
inline constexpr auto kAudioWait = std::chrono::milliseconds(100);

// The lines a failed audio thread writes to standard error, before the error text.
inline constexpr std::string_view kCaptureStoppedPrefix = "WebRTC capture stopped: ";
inline constexpr std::string_view kPlaybackStoppedPrefix = "WebRTC playback stopped: ";

using MicPacketChannel = boost::asio::experimental::concurrent_channel<void(
    boost::system::error_code, std::vector<std::uint8_t>)>;

// A bounded queue between a task and a blocking thread.
class PayloadQueue {
  public:
    explicit PayloadQueue(std::size_t capacity = kPayloadQueueCapacity) : capacity_(capacity) {}

    enum class Offer { taken, full, closed };
    Offer try_push(std::vector<std::uint8_t> item);

    enum class Wait { item, timeout, closed };
    // Waits up to `timeout` for an item.
    Wait pop_for(std::chrono::milliseconds timeout, std::vector<std::uint8_t>& out);

    void close();
    bool closed() const;

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::vector<std::uint8_t>> items_;
    std::size_t capacity_;
    bool closed_ = false;
};

// One input frame (C interleaved samples) as a 16-bit value: 0 when muted, else the mean
// of the samples clamped to [-1, 1], scaled by 32767 and truncated toward zero.
std::int16_t capture_frame_value(std::span<const float> frame, bool muted);

// Collects frame values into blocks of N = max(R / 50, 160) and turns each full block into
// one 20 ms frame of 960 floats by nearest-lower-index selection.
class CaptureBlocker {
  public:
    explicit CaptureBlocker(std::uint32_t rate);
    std::size_t block_length() const { return n_; }
    // The 960 floats when this value completed a block.
    std::optional<std::array<float, kFrameSamples>> push(std::int16_t value);

  private:
    std::size_t n_;
    std::vector<std::int16_t> block_;
};

// Mean absolute value of decoded samples (divided by 1 when there are none) above 0.013.
bool is_speaking(std::span<const float> pcm);

// Plays buffers of 48 kHz mono samples one after another on a writer thread. A buffer
// counts as held from when it is appended until the device has played it: while it waits
// in the player's queue, while it is being written, and while any of its frames still wait
// in the device's own buffer (the cushion of silence written ahead of it included).
class CallPlayer {
  public:
    explicit CallPlayer(audio::Playback& out);
    ~CallPlayer();  // stops at once; what was still queued is not played
    CallPlayer(const CallPlayer&) = delete;
    CallPlayer& operator=(const CallPlayer&) = delete;

    // The discard rule: with more than three buffers held (the one playing included), all
    // are dropped first, those waiting in the device too; then the new one is queued.
    // The same happens to a smaller backlog beyond the cushion that has not drained for
    // kPlayerSettle: every buffer of that span found a quarter of its own length or more
    // still waiting, so the delay was never needed to ride out a late packet (a burst at
    // the start of a call leaves such a backlog, and with sender and player on one clock it
    // never drains unless silence is shortened).
    void offer(std::vector<float> samples);
    std::size_t held() const;
    // Written to the device so far (for tests): whether the writer has failed.
    std::optional<Error> failure() const;

  private:
    void run();
    std::optional<std::size_t> write_once(std::span<const float> part, std::uint64_t gen);
    std::size_t held_locked(std::size_t device_frames) const;
    std::size_t waiting_locked(std::size_t device_frames) const;
    std::size_t device_length(std::size_t samples) const;
    audio::Playback& out_;
    std::uint32_t rate_;
    // The cushion now, in device frames; the writer changes it, offer() reads it.
    std::atomic<std::size_t> cushion_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::vector<float>> queue_;
    bool playing_ = false;
    std::uint64_t generation_ = 0;  // bumped by a discard: the playing buffer stops
    bool flush_device_ = false;     // a discard: the writer empties the device first
    // Device frames written of each buffer whose writing has begun, newest last; the
    // newest is the playing one while `playing_`.
    std::deque<std::size_t> written_;
    std::size_t playing_frames_ = 0;  // device frames of the playing buffer
    // Since when every new buffer has found a backlog.
    std::optional<std::chrono::steady_clock::time_point> behind_since_;
    bool stop_ = false;
    std::optional<Error> failure_;
    std::thread writer_;
};

// Blocking: the microphone until `running` clears, the stream ends or the queue closes.
// The texts of a missing or unusable microphone and the encoder's own text are errors.
// Ends the queue when it returns: an end mark (eof) after the queued packets, or a close
// when there is no room for it.
Status capture_call_microphone(const std::atomic<bool>& running, const std::atomic<bool>& muted,
                               MicPacketChannel& packets);

// Writes each packet to the local track as a 20 ms sample until `running` clears, the
// queue closes or a write fails. Closes the queue when it ends.
boost::asio::awaitable<void> call_mic_sender_task(const std::atomic<bool>& running,
                                                  std::shared_ptr<MicPacketChannel> packets,
                                                  LocalAudioTrack track);

// Copies each RTP payload of a remote track into the queue until the track ends or the
// queue closes.
boost::asio::awaitable<void> call_remote_track_task(RemoteTrack track,
                                                    std::shared_ptr<PayloadQueue> payloads);

// Blocking: decodes and plays payloads until `running` clears or the queue closes, and
// sets `peer_speaking` per payload. Closes the queue when it returns.
Status play_call_audio(const std::atomic<bool>& running, std::atomic<bool>& peer_speaking,
                       PayloadQueue& payloads);

// Writes "<prefix><error text>" to standard error when an audio thread ends with an error.
void report_audio_stop(std::string_view prefix, const Status& result);

}  // namespace quorvel::call
