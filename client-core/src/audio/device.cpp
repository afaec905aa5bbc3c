/*
 * Captures from and plays to ALSA's "default" device in interleaved float frames. The nearest rate
 * and channel count the device offers are taken, so callers must go by rate() and channels() and
 * not by what they asked for. Handles are non-blocking: read and write first wait a bounded time,
 * then move as many whole frames as they can, and zero frames means try again. Overruns, underruns
 * and suspends are recovered inside those calls; a caller hears of them only when recovery fails.
 */
#include "quorvel/audio/device.hpp"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel::audio {

namespace {

// alsa-lib prints its messages to stderr by default; this takes their place and prints nothing.
void silent_error_handler(const char*, int, const char*, int, const char*, ...) {}

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const {
        if (pcm) snd_pcm_close(pcm);
    }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Owns one parameter block. p stays null when the allocation fails, so it is checked before use.
struct HwParams {
    HwParams() { snd_pcm_hw_params_malloc(&p); }
    ~HwParams() {
        if (p) snd_pcm_hw_params_free(p);
    }
    HwParams(const HwParams&) = delete;
    HwParams& operator=(const HwParams&) = delete;
    snd_pcm_hw_params_t* p = nullptr;
};

struct SwParams {
    SwParams() { snd_pcm_sw_params_malloc(&p); }
    ~SwParams() {
        if (p) snd_pcm_sw_params_free(p);
    }
    SwParams(const SwParams&) = delete;
    SwParams& operator=(const SwParams&) = delete;
    snd_pcm_sw_params_t* p = nullptr;
};

// These are microseconds. At 48000 Hz they come to 480 frames a period, 9600 frames of capture
// buffer and 4800 of playback buffer.
constexpr unsigned kPeriodUs = 10'000;
constexpr unsigned kCaptureBufferUs = 200'000;
constexpr unsigned kPlaybackBufferUs = 100'000;

// Period and buffer sizes are wishes: a device that cannot meet them keeps its own.
void wish_timing(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, unsigned buffer_us) {
    // The calls write the value they settled on back into these copies, which nobody reads
    // afterwards. The buffer is set first, so the period has to fit what that choice leaves.
    unsigned buffer = buffer_us;
    unsigned period = kPeriodUs;
    int dir = 0;
    (void)snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, &dir);
    // The call above may have changed dir, which is an input as well as an output.
    dir = 0;
    (void)snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, &dir);
}

// snd_pcm_recover has no cure for these codes, so callers treat the device as lost without trying
// it.
bool is_gone(long err) { return err == -ENODEV || err == -EBADFD || err == -ENXIO; }

}  // namespace

// The handler is global to the process, so this silences every user of alsa-lib in it. It may be
// called from several threads; one of them installs the handler.
void silence_alsa_errors() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&silent_error_handler); });
}

std::string_view capture_failure_text(CaptureFailure failure) {
    switch (failure) {
        case CaptureFailure::no_device:
            return kNoMicrophoneText;
        case CaptureFailure::no_config:
            return kMicrophoneConfigText;
        case CaptureFailure::cannot_open:
            // Leaves the switch to share the last return, which also serves a value outside the
            // enum.
            break;
    }
    return kMicrophoneOpenText;
}

// ---- capture ----

struct Capture::Impl {
    PcmHandle pcm;
    unsigned rate = 0;
    // Samples per frame. open_default refuses zero, because read divides by it.
    unsigned channels = 0;
    bool is_float = true;
    std::vector<std::int16_t> s16;  // read buffer when the device gives S16_LE
};

Capture::Capture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Capture::Capture(Capture&&) noexcept = default;
Capture& Capture::operator=(Capture&&) noexcept = default;
// Stops the stream at once, before the handle's deleter closes it. A moved-from Capture has no
// impl_ and is skipped.
Capture::~Capture() {
    if (impl_ && impl_->pcm) snd_pcm_drop(impl_->pcm.get());
}

std::uint32_t Capture::rate() const { return impl_->rate; }
std::uint32_t Capture::channels() const { return impl_->channels; }

std::variant<Capture, Capture::OpenError> Capture::open_default(std::uint32_t preferred_rate,
                                                                std::uint32_t preferred_channels) {
    silence_alsa_errors();
    auto fail = [](CaptureFailure failure, int err) -> std::variant<Capture, OpenError> {
        return OpenError{failure, snd_strerror(err)};
    };
    snd_pcm_t* raw = nullptr;
    // In non-blocking mode a device in use gives an error right away instead of holding the caller
    // until it is free.
    int err = snd_pcm_open(&raw, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
        // A device that is there but taken by another program, or closed to this user, is
        // not a missing one.
        const bool present_but_closed =
            err == -EBUSY || err == -EAGAIN || err == -EACCES || err == -EPERM;
        return fail(present_but_closed ? CaptureFailure::cannot_open : CaptureFailure::no_device,
                    err);
    }
    auto impl = std::make_unique<Impl>();
    // Owned from here on, so each early return below closes the device.
    impl->pcm.reset(raw);
    snd_pcm_t* pcm = raw;

    // The device's own configuration: what it allows, narrowed to one choice.
    HwParams hw;
    if (!hw.p) return fail(CaptureFailure::no_config, -ENOMEM);
    if ((err = snd_pcm_hw_params_any(pcm, hw.p)) < 0) return fail(CaptureFailure::no_config, err);
    if ((err = snd_pcm_hw_params_set_access(pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        return fail(CaptureFailure::no_config, err);
    }
    // The test leaves the parameter set as it is, so S16_LE can still be chosen when float is
    // refused.
    if (snd_pcm_hw_params_test_format(pcm, hw.p, SND_PCM_FORMAT_FLOAT_LE) == 0) {
        err = snd_pcm_hw_params_set_format(pcm, hw.p, SND_PCM_FORMAT_FLOAT_LE);
    } else {
        impl->is_float = false;
        err = snd_pcm_hw_params_set_format(pcm, hw.p, SND_PCM_FORMAT_S16_LE);
    }
    if (err < 0) return fail(CaptureFailure::no_config, err);
    // Replaced by the nearest count the device allows, as the rate is below; these results, not
    // the preferences, are stored.
    unsigned channels = preferred_channels;
    if ((err = snd_pcm_hw_params_set_channels_near(pcm, hw.p, &channels)) < 0) {
        return fail(CaptureFailure::no_config, err);
    }
    unsigned rate = preferred_rate;
    int dir = 0;
    if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw.p, &rate, &dir)) < 0) {
        return fail(CaptureFailure::no_config, err);
    }
    if (channels == 0 || rate == 0) return fail(CaptureFailure::no_config, -EINVAL);
    wish_timing(pcm, hw.p, kCaptureBufferUs);

    if ((err = snd_pcm_hw_params(pcm, hw.p)) < 0) return fail(CaptureFailure::cannot_open, err);
    snd_pcm_uframes_t period = 0;
    dir = 0;
    (void)snd_pcm_hw_params_get_period_size(hw.p, &period, &dir);
    SwParams sw;
    // Makes snd_pcm_wait report ready only once a full period has arrived, which spares the reader
    // wake-ups for a few frames. If this fails the stream still works with its default setting.
    if (sw.p && snd_pcm_sw_params_current(pcm, sw.p) == 0) {
        (void)snd_pcm_sw_params_set_avail_min(pcm, sw.p, period > 0 ? period : 1);
        (void)snd_pcm_sw_params(pcm, sw.p);
    }
    if ((err = snd_pcm_prepare(pcm)) < 0) return fail(CaptureFailure::cannot_open, err);
    // Capture has to be started by hand: read waits for data before it asks for any, and none
    // arrives on a stopped stream.
    if ((err = snd_pcm_start(pcm)) < 0) return fail(CaptureFailure::cannot_open, err);
    impl->rate = rate;
    impl->channels = channels;
    return Capture(std::move(impl));
}

// Returns the number of frames read and whether the device is lost. Only whole frames are read:
// room for 1001 floats on a stereo device takes at most 500 frames. No frames with false means
// nothing was ready or the stream was restarted, so call again.
Capture::Read Capture::read(std::span<float> out) {
    snd_pcm_t* pcm = impl_->pcm.get();
    const std::size_t room = out.size() / impl_->channels;
    if (room == 0) return {};
    const int ready = snd_pcm_wait(pcm, kDeviceWaitMs);
    if (ready == 0) return {};
    snd_pcm_sframes_t got;
    if (ready < 0) {
        got = ready;
    } else if (impl_->is_float) {
        got = snd_pcm_readi(pcm, out.data(), room);
    } else {
        impl_->s16.resize(room * impl_->channels);
        got = snd_pcm_readi(pcm, impl_->s16.data(), room);
        // An error code in got is negative, and the signed cast keeps the product negative, so the
        // loop then does not run.
        for (snd_pcm_sframes_t i = 0; i < got * static_cast<snd_pcm_sframes_t>(impl_->channels);
             ++i) {
            // Maps -32768 to -1.0, 16384 to 0.5 and 32767 to just under 1.0.
            out[static_cast<std::size_t>(i)] =
                static_cast<float>(impl_->s16[static_cast<std::size_t>(i)]) / 32768.0f;
        }
    }
    if (got >= 0) return {static_cast<std::size_t>(got), false};
    if (got == -EAGAIN) return {};
    if (is_gone(got)) return {0, true};
    // An overrun or a suspend: start over; the lost input is gone either way.
    if (snd_pcm_recover(pcm, static_cast<int>(got), 1) < 0) return {0, true};
    // Recovery from an overrun leaves the stream prepared but stopped. After a suspend it may
    // already be running, and then a failed start does no harm.
    if (snd_pcm_start(pcm) < 0 && snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) return {0, true};
    return {};
}

// ---- playback ----

struct Playback::Impl {
    PcmHandle pcm;
    unsigned rate = 0;
    unsigned channels = 0;
};

Playback::Playback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Playback::Playback(Playback&&) noexcept = default;
Playback& Playback::operator=(Playback&&) noexcept = default;
// Cuts off whatever is still queued; call drain first if the end must be heard.
Playback::~Playback() {
    if (impl_ && impl_->pcm) snd_pcm_drop(impl_->pcm.get());
}

std::uint32_t Playback::rate() const { return impl_->rate; }
std::uint32_t Playback::channels() const { return impl_->channels; }

Result<Playback> Playback::open_default(std::uint32_t rate, std::uint32_t channels) {
    silence_alsa_errors();
    auto fail = [](int err) -> Result<Playback> {
        return make_error(snd_strerror(err)).context(std::string(kNoPlaybackDeviceText));
    };
    snd_pcm_t* raw = nullptr;
    int err = snd_pcm_open(&raw, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) return fail(err);
    auto impl = std::make_unique<Impl>();
    impl->pcm.reset(raw);
    snd_pcm_t* pcm = raw;

    HwParams hw;
    if (!hw.p) return fail(-ENOMEM);
    if ((err = snd_pcm_hw_params_any(pcm, hw.p)) < 0) return fail(err);
    if ((err = snd_pcm_hw_params_set_access(pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        return fail(err);
    }
    // There is no 16-bit fallback as in capture, because write hands the caller's floats straight
    // to the device.
    if ((err = snd_pcm_hw_params_set_format(pcm, hw.p, SND_PCM_FORMAT_FLOAT_LE)) < 0) {
        return fail(err);
    }
    unsigned ch = channels;
    if ((err = snd_pcm_hw_params_set_channels_near(pcm, hw.p, &ch)) < 0) return fail(err);
    unsigned r = rate;
    int dir = 0;
    if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw.p, &r, &dir)) < 0) return fail(err);
    wish_timing(pcm, hw.p, kPlaybackBufferUs);
    if ((err = snd_pcm_hw_params(pcm, hw.p)) < 0) return fail(err);
    // The stream is not started here: writes start it once enough is queued, or drain does for a
    // short sound.
    if ((err = snd_pcm_prepare(pcm)) < 0) return fail(err);
    impl->rate = r;
    impl->channels = ch;
    return Playback(std::move(impl));
}

// Returns how many frames were taken, which may be fewer than offered; the caller must offer the
// rest again. Zero means there was no room in time, or that the stream was just recovered.
Result<std::size_t> Playback::write(std::span<const float> frames) {
    snd_pcm_t* pcm = impl_->pcm.get();
    const std::size_t count = frames.size() / impl_->channels;
    if (count == 0) return std::size_t{0};
    const int ready = snd_pcm_wait(pcm, kDeviceWaitMs);
    if (ready == 0) return std::size_t{0};
    snd_pcm_sframes_t put = ready < 0 ? ready : snd_pcm_writei(pcm, frames.data(), count);
    if (put >= 0) return static_cast<std::size_t>(put);
    if (put == -EAGAIN) return std::size_t{0};
    // An underrun (or a suspend): prepare again and let the next write restart the stream.
    if (!is_gone(put) && snd_pcm_recover(pcm, static_cast<int>(put), 1) == 0) {
        return std::size_t{0};
    }
    return make_error(std::string("playback write failed: ") + snd_strerror(static_cast<int>(put)));
}

// Blocks until every whole frame is queued, not until it is heard. It has no time limit of its
// own, since a write of zero frames is simply tried again.
Status Playback::write_all(std::span<const float> frames) {
    const std::size_t ch = impl_->channels;
    std::size_t done = 0;
    const std::size_t total = frames.size() / ch;
    while (done < total) {
        // Progress is in frames and the span in samples: after 300 of 480 stereo frames, the next
        // write starts at sample 600 and offers 360.
        auto put = write(frames.subspan(done * ch, (total - done) * ch));
        if (!put) return std::move(put).error();
        done += *put;
    }
    return {};
}

Status Playback::drain() {
    snd_pcm_t* pcm = impl_->pcm.get();
    // A stream that never reached its start threshold is started so the tail plays too.
    if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) (void)snd_pcm_start(pcm);
    (void)snd_pcm_nonblock(pcm, 0);
    // The switch to blocking mode makes this wait until the queue has played; in non-blocking mode
    // it would return at once. The mode is restored afterwards for write.
    const int err = snd_pcm_drain(pcm);
    (void)snd_pcm_nonblock(pcm, 1);
    // -EPIPE is an underrun: the queue ran empty, which is what was being waited for.
    if (err < 0 && err != -EPIPE) {
        return make_error(std::string("playback drain failed: ") + snd_strerror(err));
    }
    return {};
}

// Silences the device at once and leaves it stopped and unprepared. To go on writing afterwards,
// use discard_queued.
void Playback::drop() { (void)snd_pcm_drop(impl_->pcm.get()); }

Status Playback::discard_queued() {
    snd_pcm_t* pcm = impl_->pcm.get();
    (void)snd_pcm_drop(pcm);
    // A dropped stream accepts no frames until it is prepared again.
    const int err = snd_pcm_prepare(pcm);
    if (err < 0) return make_error(std::string("playback restart failed: ") + snd_strerror(err));
    return {};
}

// Counts frames written but not yet heard, including those already inside the device's own delay.
std::size_t Playback::queued_frames() const {
    snd_pcm_sframes_t delay = 0;
    // alsa-lib serialises calls on one PCM, so this may run beside a write; a device that
    // has run dry (or is not running) holds nothing that waits.
    if (snd_pcm_delay(impl_->pcm.get(), &delay) < 0 || delay < 0) return 0;
    return static_cast<std::size_t>(delay);
}

}  // namespace quorvel::audio
