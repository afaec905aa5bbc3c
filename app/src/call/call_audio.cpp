#include "call/call_audio.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <variant>

#include "quorvel/audio/device.hpp"

namespace quorvel::call {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------
// PayloadQueue

PayloadQueue::Offer PayloadQueue::try_push(std::vector<std::uint8_t> item) {
    {
        std::lock_guard lock(m_);
        if (closed_) return Offer::closed;
        if (items_.size() >= capacity_) return Offer::full;
        items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return Offer::taken;
}

PayloadQueue::Wait PayloadQueue::pop_for(std::chrono::milliseconds timeout,
                                         std::vector<std::uint8_t>& out) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, timeout, [this] { return closed_ || !items_.empty(); }))
        return Wait::timeout;
    // Items taken before the close are still handed out; then the queue reports closed.
    if (items_.empty()) return Wait::closed;
    out = std::move(items_.front());
    items_.pop_front();
    return Wait::item;
}

void PayloadQueue::close() {
    {
        std::lock_guard lock(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool PayloadQueue::closed() const {
    std::lock_guard lock(m_);
    return closed_;
}

// ---------------------------------------------------------------------------------------
// Capture rules

std::int16_t capture_frame_value(std::span<const float> frame, bool muted) {
    if (muted || frame.empty()) return 0;
    float sum = 0;
    for (float s : frame) sum += s;
    float mean = sum / static_cast<float>(frame.size());
    // A sample that is not a number counts as silence rather than an undefined conversion.
    if (std::isnan(mean)) return 0;
    mean = std::clamp(mean, -1.0f, 1.0f);
    const float scaled = std::clamp(mean * 32767.0f, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(std::trunc(scaled));
}

CaptureBlocker::CaptureBlocker(std::uint32_t rate)
    : n_(std::max<std::size_t>(rate / 50, kMinCaptureBlock)) {
    block_.reserve(n_);
}

std::optional<std::array<float, kFrameSamples>> CaptureBlocker::push(std::int16_t value) {
    block_.push_back(value);
    if (block_.size() < n_) return std::nullopt;
    std::array<float, kFrameSamples> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(block_[i * n_ / kFrameSamples]) / 32767.0f;
    block_.clear();
    return out;
}

bool is_speaking(std::span<const float> pcm) {
    double sum = 0;
    for (float s : pcm) sum += std::fabs(static_cast<double>(s));
    // The level is a sample value like the samples themselves: a steady 0.013 is not above
    // the threshold.
    const float level = static_cast<float>(sum / static_cast<double>(pcm.empty() ? 1 : pcm.size()));
    return level > static_cast<float>(kSpeakingLevel);
}

// ---------------------------------------------------------------------------------------
// CallPlayer

namespace {

// The device frames that `duration` lasts at `rate`.
std::size_t frames_in(std::uint32_t rate, std::chrono::microseconds duration) {
    return static_cast<std::size_t>(std::uint64_t{rate} *
                                    static_cast<std::uint64_t>(duration.count()) / 1'000'000);
}

}  // namespace

CallPlayer::CallPlayer(audio::Playback& out)
    : out_(out), rate_(out.rate()), cushion_(frames_in(out.rate(), kPlayerCushion)) {
    writer_ = std::thread([this] { run(); });
}

CallPlayer::~CallPlayer() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
        queue_.clear();
    }
    cv_.notify_all();
    writer_.join();
}

// The buffers that still have frames to play: those queued, the one being written, and
// the older ones whose frames are among the `device_frames` waiting in the device (the
// newest written frames are the ones that wait).
std::size_t CallPlayer::held_locked(std::size_t device_frames) const {
    std::size_t held = queue_.size();
    auto it = written_.rbegin();
    if (playing_ && it != written_.rend()) {
        ++held;
        device_frames -= std::min(device_frames, *it);
        ++it;
    }
    for (; it != written_.rend() && device_frames > 0; ++it) {
        ++held;
        device_frames -= std::min(device_frames, *it);
    }
    return held;
}

std::size_t CallPlayer::held() const {
    const std::size_t device_frames = out_.queued_frames();
    std::lock_guard lock(m_);
    return held_locked(flush_device_ ? 0 : device_frames);
}

std::optional<Error> CallPlayer::failure() const {
    std::lock_guard lock(m_);
    return failure_;
}

std::size_t CallPlayer::device_length(std::size_t samples) const {
    if (rate_ == static_cast<std::uint32_t>(kOpusRate)) return samples;
    return static_cast<std::size_t>(static_cast<std::uint64_t>(samples) * rate_ / kOpusRate);
}

// Device frames still to be played before a new buffer would start: what waits in the
// device, the rest of the playing buffer and the queued buffers.
std::size_t CallPlayer::waiting_locked(std::size_t device_frames) const {
    std::size_t waiting = device_frames;
    if (playing_ && !written_.empty())
        waiting += playing_frames_ - std::min(playing_frames_, written_.back());
    for (const auto& buffer : queue_) waiting += device_length(buffer.size());
    return waiting;
}

void CallPlayer::offer(std::vector<float> samples) {
    const auto now = std::chrono::steady_clock::now();
    // Read before the lock: the writer may add frames meanwhile, so this can only count
    // too few, never a buffer that has already played.
    const std::size_t device_frames = out_.queued_frames();
    {
        std::lock_guard lock(m_);
        const std::size_t in_device = flush_device_ ? 0 : device_frames;
        bool discard = held_locked(in_device) > kPlayerBacklog;
        if (!discard) {
            const std::size_t length = device_length(samples.size());
            if (length > 0 &&
                waiting_locked(in_device) >=
                    cushion_.load(std::memory_order_relaxed) + length / kPlayerSettleShare) {
                if (!behind_since_) behind_since_ = now;
                discard = now - *behind_since_ >= kPlayerSettle;
            } else {
                behind_since_.reset();
            }
        }
        if (discard) {
            queue_.clear();
            if (playing_) {
                ++generation_;
                playing_ = false;
            }
            written_.clear();
            flush_device_ = true;
            behind_since_.reset();
        }
        queue_.push_back(std::move(samples));
    }
    cv_.notify_all();
}

namespace {

// What the device held ahead of the last few buffers: the least of it, over a window of
// kPlayerTrimWindow writes, beyond the cushion is delay that no late packet needed.
class StandingDelay {
  public:
    explicit StandingDelay(std::size_t slack) : slack_(slack) {}

    void reset() {
        lowest_ = kNone;
        seen_ = 0;
        excess_ = 0;
    }
    // One write found `held` frames in the device, with `cushion` frames the aim.
    void watch(std::size_t held, std::size_t cushion) {
        lowest_ = std::min(lowest_, held);
        if (++seen_ < kPlayerTrimWindow) return;
        excess_ = lowest_ > cushion + slack_ ? lowest_ - cushion : 0;
        lowest_ = kNone;
        seen_ = 0;
    }
    // Frames a silent buffer may lose, of its `length`; they count as gone.
    std::size_t take(std::size_t length) {
        const std::size_t n = std::min(excess_, length);
        excess_ -= n;
        return n;
    }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t slack_;
    std::size_t lowest_ = kNone;
    std::size_t seen_ = 0;
    std::size_t excess_ = 0;
};

}  // namespace

// One write of up to 20 ms of `part` as frames of the buffer of generation `gen`: the
// frames the device took, or nothing when the player stops, the buffer was discarded
// meanwhile or the device failed (then recorded).
std::optional<std::size_t> CallPlayer::write_once(std::span<const float> part, std::uint64_t gen) {
    const std::uint32_t ch = out_.channels();
    {
        std::lock_guard lock(m_);
        if (stop_ || generation_ != gen) return std::nullopt;
    }
    const std::size_t chunk = std::max<std::size_t>(rate_ / 50, 1);
    auto wrote = out_.write(part.first(std::min(chunk * ch, part.size())));
    std::lock_guard lock(m_);
    if (!wrote) {
        failure_ = std::move(wrote).error();
        playing_ = false;
        return std::nullopt;
    }
    if (generation_ == gen && !written_.empty()) written_.back() += *wrote;
    return *wrote;
}

void CallPlayer::run() {
    const std::uint32_t rate = rate_;
    const std::uint32_t ch = out_.channels();
    const std::size_t least = frames_in(rate, kPlayerCushion);
    const std::size_t most = frames_in(rate, kPlayerCushionMost);
    const std::size_t step = frames_in(rate, kPlayerCushionStep);
    StandingDelay standing(frames_in(rate, kPlayerTrimSlack));
    const std::vector<float> silence(most * ch, 0.0f);
    std::vector<float> frames;
    bool flowing = false;            // sound has gone in since the start or the last discard
    std::size_t since_underrun = 0;  // buffers written since the last underrun
    for (;;) {
        std::vector<float> buf;
        std::uint64_t gen = 0;
        bool flush = false;
        {
            std::unique_lock lock(m_);
            cv_.wait(lock, [this] { return stop_ || flush_device_ || !queue_.empty(); });
            if (stop_) return;
            flush = flush_device_;
            flush_device_ = false;
        }
        // What a discard found waiting in the device is thrown away before anything newer
        // is written; the next write starts the stream again.
        if (flush) {
            flowing = false;
            if (auto emptied = out_.discard_queued(); !emptied) {
                std::lock_guard lock(m_);
                failure_ = std::move(emptied).error();
                return;
            }
        }
        {
            std::lock_guard lock(m_);
            if (stop_) return;
            if (flush_device_ || queue_.empty()) continue;
            buf = std::move(queue_.front());
            queue_.pop_front();
            playing_ = true;
            gen = generation_;
            // Only a few of the newest can still be in the device.
            while (written_.size() > kPlayerBacklog + 1) written_.pop_front();
            written_.push_back(0);
            playing_frames_ = device_length(buf.size());
        }
        // A device that has held more than the cushion ahead of every buffer for a while
        // gives the excess back in silence.
        const std::size_t count = device_length(buf.size());
        std::size_t skip = 0;
        if (const std::size_t held = out_.queued_frames(); held > 0) {
            standing.watch(held, cushion_.load(std::memory_order_relaxed));
            if (!is_speaking(buf)) skip = standing.take(count);
        }
        if (skip > 0) {
            std::lock_guard lock(m_);
            if (generation_ == gen) playing_frames_ -= skip;
        }
        // 48 kHz mono to what the device took (nearest-lower-index, channels repeated),
        // without the first `skip` frames.
        frames.assign((count - skip) * ch, 0.0f);
        for (std::size_t j = skip; j < count; ++j) {
            const std::size_t src =
                rate == static_cast<std::uint32_t>(kOpusRate)
                    ? j
                    : static_cast<std::size_t>(static_cast<std::uint64_t>(j) * kOpusRate / rate);
            for (std::uint32_t c = 0; c < ch; ++c)
                frames[(j - skip) * ch + c] = buf[std::min(src, buf.size() - 1)];
        }
        // While none of the buffer has gone in, a device found holding nothing (the start
        // of the call, after a discard, or run dry before or during this write) first gets
        // the cushion of silence; when the sound had been flowing, it ran dry, and the
        // cushion grows.
        bool padded = false;
        std::size_t done = 0;
        bool going = true;
        while (going && done * ch < frames.size()) {
            if (done == 0 && !padded && out_.queued_frames() == 0) {
                padded = true;
                standing.reset();
                std::size_t cushion = cushion_.load(std::memory_order_relaxed);
                if (flowing) {
                    cushion = std::min(cushion + step, most);
                    cushion_.store(cushion, std::memory_order_relaxed);
                    since_underrun = 0;
                }
                {
                    std::lock_guard lock(m_);
                    if (generation_ == gen) playing_frames_ += cushion;
                }
                for (std::size_t quiet = 0; going && quiet < cushion;) {
                    const auto wrote = write_once(
                        std::span<const float>(silence).subspan(quiet * ch, (cushion - quiet) * ch),
                        gen);
                    going = wrote.has_value();
                    if (going) quiet += *wrote;
                }
                continue;
            }
            const auto wrote = write_once(std::span<const float>(frames).subspan(done * ch), gen);
            going = wrote.has_value();
            if (going) done += *wrote;
        }
        if (going) {
            flowing = true;
            // A stretch without an underrun: the cushion takes half a step back.
            if (++since_underrun >= kPlayerCushionRelax) {
                since_underrun = 0;
                const std::size_t cushion = cushion_.load(std::memory_order_relaxed);
                cushion_.store(std::max(cushion - std::min(cushion, step / 2), least),
                               std::memory_order_relaxed);
            }
        }
        std::lock_guard lock(m_);
        if (stop_ || failure_) return;
        if (generation_ == gen) playing_ = false;
    }
}

// ---------------------------------------------------------------------------------------
// The four pieces

Status capture_call_microphone(const std::atomic<bool>& running, const std::atomic<bool>& muted,
                               MicPacketChannel& packets) {
    // The sender sees the end after the packets still queued; if there is no room for the
    // end mark, the queue is closed at once and those packets are dropped.
    struct EndOnExit {
        MicPacketChannel& ch;
        ~EndOnExit() {
            if (!ch.try_send(boost::asio::error::eof, std::vector<std::uint8_t>{})) ch.close();
        }
    } end_on_exit{packets};

    auto opened = audio::Capture::open_default();
    if (auto* err = std::get_if<audio::Capture::OpenError>(&opened))
        return make_error(std::string(audio::capture_failure_text(err->failure)));
    audio::Capture& mic = std::get<audio::Capture>(opened);
    const std::size_t channels = std::max<std::uint32_t>(mic.channels(), 1);

    auto encoder = VoiceEncoder::create();
    if (!encoder) return std::move(encoder).error();
    CaptureBlocker blocker(mic.rate());

    std::vector<float> input(256 * channels);
    while (running.load()) {
        const auto got = mic.read(input);
        if (got.ended) return {};
        for (std::size_t f = 0; f < got.frames; ++f) {
            if (!running.load()) return {};
            const std::span<const float> frame(input.data() + f * channels, channels);
            auto block = blocker.push(capture_frame_value(frame, muted.load()));
            if (!block) continue;
            auto packet = encoder->encode(*block);
            if (!packet) return std::move(packet).error();
            if (!packets.try_send(boost::system::error_code{}, std::move(*packet)) &&
                !packets.is_open())
                return {};  // the sender has stopped; a full queue only drops the packet
        }
    }
    return {};
}

asio::awaitable<void> call_mic_sender_task(const std::atomic<bool>& running,
                                           std::shared_ptr<MicPacketChannel> packets,
                                           LocalAudioTrack track) {
    while (running.load()) {
        auto [ec, packet] = co_await packets->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        if (!track.write_sample(packet, std::chrono::milliseconds(20))) break;
    }
    packets->close();
}

asio::awaitable<void> call_remote_track_task(RemoteTrack track,
                                             std::shared_ptr<PayloadQueue> payloads) {
    for (;;) {
        auto payload = co_await track.read_payload();
        if (!payload) co_return;
        if (payloads->try_push(std::move(*payload)) == PayloadQueue::Offer::closed) co_return;
    }
}

Status play_call_audio(const std::atomic<bool>& running, std::atomic<bool>& peer_speaking,
                       PayloadQueue& payloads) {
    struct CloseOnExit {
        PayloadQueue& q;
        ~CloseOnExit() { q.close(); }
    } close_on_exit{payloads};

    auto out = audio::Playback::open_default(kOpusRate, 1);
    if (!out) return make_error(std::string(audio::kNoPlaybackDeviceText));
    auto decoder = VoiceDecoder::create();
    if (!decoder) return std::move(decoder).error();
    CallPlayer player(*out);

    std::vector<std::uint8_t> payload;
    while (running.load()) {
        const auto w = payloads.pop_for(kAudioWait, payload);
        if (w == PayloadQueue::Wait::closed) break;
        if (w == PayloadQueue::Wait::timeout) continue;
        auto pcm = decoder->decode(payload);
        if (!pcm) return std::move(pcm).error();
        peer_speaking.store(is_speaking(*pcm));
        player.offer(std::move(*pcm));
    }
    return {};
}

void report_audio_stop(std::string_view prefix, const Status& result) {
    if (result) return;
    const std::string line = std::string(prefix) + result.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quorvel::call
