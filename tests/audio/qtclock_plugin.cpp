// A test-only ALSA PCM ("type qtclock") that behaves like a sound card without one: its
// pointer advances with CLOCK_MONOTONIC (a timerfd is its poll descriptor), capture comes
// from a raw file or a generated sine, playback is appended to a raw file. With "paced
// false" it moves as fast as it is read or written. Capture from a file ends when the file
// does: the stream then reports itself gone, as an unplugged device does.
//
// Paced streams keep time as a card does. Playback: what is written queues behind what still
// waits and plays in order, snd_pcm_delay counts the frames that wait, and a stream that has
// played everything it was given stops with an underrun (EPIPE, from snd_pcm_delay too)
// instead of playing later writes the moment they come. Capture: what the device took waits
// in its buffer until it is read; a stream left unread until the buffer is full stops with an
// overrun (EPIPE) instead of handing over more than its buffer holds, and the sound of the
// time until the client starts it again is lost, as a microphone's is. After the client
// prepares a stopped stream again, the next write (or the start) starts it afresh.
//
//   pcm_type.qtclock { lib "/abs/libasound_module_pcm_qtclock.so" }
//   pcm.!default { type qtclock rate 48000 channels 2 format "FLOAT_LE"
//                  infile "/abs/in.raw" outfile "/abs/out.raw" paced true
//                  frequency 440 stampfile "/abs/stamps.txt" }
//
// "frequency" is the generated sine's (without an infile). "busy true" makes every open fail
// with EBUSY, as a device held by another program does. With a "stampfile", every
// transfer appends one line that says when its frames pass the device, on CLOCK_MONOTONIC:
//   c|p FRAME COUNT NS AT_NS
// where FRAME is the first frame's position in the stream's file (never reset by a restart),
// NS the moment that frame is captured (c) or played (p), and AT_NS the moment of the
// transfer (the read or the write); later frames of the transfer follow at the device rate. Each
// prepare appends "c|p open RATE PERIOD BUFFER" (frames). Paced streams also append
//   p xrun NS          the stream ran dry at NS (an underrun)
//   c xrun NS          the buffer was full at NS and the stream stopped (an overrun)
//   p drop COUNT NS    the client stopped the stream at NS (snd_pcm_drop), throwing away
//                      the COUNT frames still waiting

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct QtClock {
    snd_pcm_ioplug_t io{};
    int fd = -1;
    bool paced = true;
    std::FILE* in = nullptr;
    std::FILE* out = nullptr;
    bool in_ended = false;        // the input file has no further frame
    std::uint64_t in_frames = 0;  // frames the input file holds (when there is one)
    std::uint64_t transferred = 0;
    std::uint64_t last_hw = 0;
    std::int64_t start_ns = 0;
    bool started = false;
    double phase = 0;
    double frequency = 440;
    std::FILE* stamps = nullptr;
    // Frames moved since the open, across restarts; for capture also those lost to an
    // overrun: the position in the input file (or the sine) of the next frame read.
    std::uint64_t file_frames = 0;
    // A capture stream that overran: when its first unread frame was taken. Everything
    // from then until the next start is lost.
    bool overran = false;
    std::int64_t lost_from_ns = 0;
};

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

QtClock* self(snd_pcm_ioplug_t* io) { return static_cast<QtClock*>(io->private_data); }

unsigned frame_bytes(const snd_pcm_ioplug_t* io) {
    return io->channels * static_cast<unsigned>(snd_pcm_format_physical_width(io->format) / 8);
}

char direction(const snd_pcm_ioplug_t* io) {
    return io->stream == SND_PCM_STREAM_PLAYBACK ? 'p' : 'c';
}

// When the stream's clock reaches the frame after the last one transferred.
std::int64_t due_ns(const QtClock* q, const snd_pcm_ioplug_t* io) {
    return q->start_ns +
           static_cast<std::int64_t>(static_cast<double>(q->transferred) * 1e9 / io->rate);
}

// When the first frame of a transfer passes the device: a captured frame was sampled when
// the clock reached its place in the stream; a played one sounds when the clock reaches its
// place (a stream that ran dry stops instead), or at once when it starts the stream.
void stamp(QtClock* q, snd_pcm_ioplug_t* io, snd_pcm_uframes_t size) {
    if (!q->stamps) return;
    const std::int64_t now = now_ns();
    std::int64_t at = now;
    if (q->started) {
        const auto due = due_ns(q, io);
        at = io->stream == SND_PCM_STREAM_PLAYBACK ? std::max(now, due) : due;
    }
    std::fprintf(q->stamps, "%c %llu %lu %lld %lld\n", direction(io),
                 static_cast<unsigned long long>(q->file_frames), static_cast<unsigned long>(size),
                 static_cast<long long>(at), static_cast<long long>(now));
    std::fflush(q->stamps);
}

// Capture after an overrun: the sound from the first frame not read until now is gone.
void skip_lost_input(QtClock* q, snd_pcm_ioplug_t* io, std::int64_t now) {
    if (!q->overran) return;
    q->overran = false;
    const auto lost = static_cast<std::uint64_t>(
        std::max<double>(0, static_cast<double>(now - q->lost_from_ns) * io->rate / 1e9));
    if (q->in) {
        const std::uint64_t left = q->in_frames - std::min(q->in_frames, q->file_frames);
        const std::uint64_t skipped = std::min(lost, left);
        std::fseek(q->in, static_cast<long>(skipped * frame_bytes(io)), SEEK_CUR);
        q->file_frames += skipped;
    } else {
        q->phase = std::fmod(
            q->phase + 2 * M_PI * q->frequency * static_cast<double>(lost) / io->rate, 2 * M_PI);
        q->file_frames += lost;
    }
}

int qt_start(snd_pcm_ioplug_t* io) {
    QtClock* q = self(io);
    const std::int64_t now = now_ns();
    if (q->in_ended) return -ENODEV;
    if (io->stream == SND_PCM_STREAM_CAPTURE) skip_lost_input(q, io, now);
    q->start_ns = now;
    q->started = true;
    return 0;
}

int qt_stop(snd_pcm_ioplug_t* io) {
    QtClock* q = self(io);
    if (q->paced && q->stamps && io->stream == SND_PCM_STREAM_PLAYBACK) {
        const std::int64_t now = now_ns();
        const auto played = static_cast<std::uint64_t>(
            std::max<double>(0, static_cast<double>(now - q->start_ns) * io->rate / 1e9));
        const std::uint64_t waiting =
            q->started ? q->transferred - std::min(played, q->transferred) : 0;
        std::fprintf(q->stamps, "p drop %llu %lld\n", static_cast<unsigned long long>(waiting),
                     static_cast<long long>(now));
        std::fflush(q->stamps);
    }
    q->started = false;
    return 0;
}

int qt_prepare(snd_pcm_ioplug_t* io) {
    QtClock* q = self(io);
    if (q->in_ended) return -ENODEV;
    q->started = false;
    q->transferred = 0;
    q->last_hw = 0;
    if (q->stamps) {
        std::fprintf(q->stamps, "%c open %u %lu %lu\n", direction(io), io->rate,
                     static_cast<unsigned long>(io->period_size),
                     static_cast<unsigned long>(io->buffer_size));
        std::fflush(q->stamps);
    }
    if (q->paced) {
        const long period_ns =
            static_cast<long>(1'000'000'000.0 * static_cast<double>(io->period_size) / io->rate);
        itimerspec spec{};
        spec.it_interval.tv_nsec = std::max(period_ns, 1'000'000L);
        spec.it_value = spec.it_interval;
        timerfd_settime(q->fd, 0, &spec, nullptr);
    }
    return 0;
}

// Where the stream's clock stands: the frames the device has played or taken since the start
// (paced), or as far as the client has gone (not paced).
std::uint64_t clock_frames(const QtClock* q, const snd_pcm_ioplug_t* io) {
    if (q->paced)
        return static_cast<std::uint64_t>(
            std::max<double>(0, static_cast<double>(now_ns() - q->start_ns) * io->rate / 1e9));
    return io->stream == SND_PCM_STREAM_CAPTURE ? q->transferred + io->period_size : q->transferred;
}

// The frames of a capture stream the input file still holds, counted from the stream's start.
std::uint64_t input_end(const QtClock* q) {
    const std::uint64_t at_start = q->file_frames - q->transferred;
    return q->in_frames - std::min(q->in_frames, at_start);
}

// A paced running stream whose clock has passed what a card's buffer allows: playback has
// played everything it was given (an underrun), capture has filled its buffer with frames
// nobody read (an overrun). The stream stops as a card's does, and says so (EPIPE).
bool stopped_by_clock(QtClock* q, snd_pcm_ioplug_t* io, std::uint64_t clock) {
    if (!q->started || !q->paced || io->state != SND_PCM_STATE_RUNNING) return false;
    const bool playback = io->stream == SND_PCM_STREAM_PLAYBACK;
    if (playback ? clock < q->transferred : clock < q->transferred + io->buffer_size) return false;
    // A capture file that ends before the buffer would fill ends the stream instead.
    if (!playback && q->in && input_end(q) < q->transferred + io->buffer_size) return false;
    // When it happened: the last written frame played, or the buffer filled up.
    const std::uint64_t at = playback ? q->transferred : q->transferred + io->buffer_size;
    const auto at_ns =
        q->start_ns + static_cast<std::int64_t>(static_cast<double>(at) * 1e9 / io->rate);
    q->started = false;
    q->last_hw = playback ? q->transferred : q->last_hw;
    if (!playback) {
        q->overran = true;
        q->lost_from_ns = due_ns(q, io);
    }
    if (q->stamps) {
        std::fprintf(q->stamps, "%c xrun %lld\n", direction(io), static_cast<long long>(at_ns));
        std::fflush(q->stamps);
    }
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
    return true;
}

snd_pcm_sframes_t qt_pointer(snd_pcm_ioplug_t* io) {
    QtClock* q = self(io);
    const std::uint64_t buffer = io->buffer_size;
    std::uint64_t target = q->last_hw;
    if (q->started) {
        target = clock_frames(q, io);
        if (stopped_by_clock(q, io, target)) return -EPIPE;
    }
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        target = std::min(target, q->transferred);
    } else {
        if (q->in) {
            if (q->file_frames >= q->in_frames) {
                q->in_ended = true;
                return -ENODEV;
            }
            target = std::min(target, input_end(q));
        }
        target = std::min(target, q->transferred + buffer - 1);
    }
    // Never move by a whole buffer in one step, or the move would read as none.
    target = std::max(q->last_hw, std::min(target, q->last_hw + buffer - 1));
    q->last_hw = target;
    return static_cast<snd_pcm_sframes_t>(target % buffer);
}

// What a card's driver says of the stream's delay: the frames written that have not played
// yet, or the frames taken that have not been read. A stream the clock has stopped fails
// with EPIPE, as a card's does once it has run dry or full; the count is never one from
// before that.
int qt_delay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay) {
    QtClock* q = self(io);
    std::uint64_t clock = q->last_hw;
    if (q->started) {
        clock = clock_frames(q, io);
        if (stopped_by_clock(q, io, clock)) return -EPIPE;
    }
    std::uint64_t frames;
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        frames = q->transferred - std::min(clock, q->transferred);
    } else {
        if (q->in) clock = std::min(clock, input_end(q));
        frames = std::min<std::uint64_t>(clock - std::min(clock, q->transferred), io->buffer_size);
    }
    *delay = static_cast<snd_pcm_sframes_t>(frames);
    return 0;
}

snd_pcm_sframes_t qt_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                              snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    QtClock* q = self(io);
    const unsigned fb = frame_bytes(io);
    auto* base =
        static_cast<std::uint8_t*>(areas[0].addr) + areas[0].first / 8 + offset * areas[0].step / 8;
    stamp(q, io, size);
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        if (q->out) {
            std::fwrite(base, fb, size, q->out);
            std::fflush(q->out);
        }
    } else if (q->in) {
        const std::size_t got = std::fread(base, fb, size, q->in);
        if (got < size) std::memset(base + got * fb, 0, (size - got) * fb);
    } else {
        // A 440 Hz sine at half scale on every channel.
        for (snd_pcm_uframes_t f = 0; f < size; ++f) {
            const double v = 0.5 * std::sin(q->phase);
            q->phase += 2 * M_PI * q->frequency / io->rate;
            for (unsigned c = 0; c < io->channels; ++c) {
                std::uint8_t* p = base + f * fb + c * (fb / io->channels);
                if (io->format == SND_PCM_FORMAT_FLOAT_LE) {
                    const float s = static_cast<float>(v);
                    std::memcpy(p, &s, 4);
                } else {
                    const auto s = static_cast<std::int16_t>(v * 32767);
                    std::memcpy(p, &s, 2);
                }
            }
        }
    }
    q->transferred += size;
    q->file_frames += size;
    return static_cast<snd_pcm_sframes_t>(size);
}

int qt_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                    unsigned short* revents) {
    QtClock* q = self(io);
    if (nfds < 1) return -EINVAL;
    if (q->paced && (pfd[0].revents & POLLIN)) {
        std::uint64_t ticks = 0;
        (void)!read(q->fd, &ticks, sizeof ticks);
    }
    *revents = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    return 0;
}

int qt_close(snd_pcm_ioplug_t* io) {
    QtClock* q = self(io);
    if (q->in) std::fclose(q->in);
    if (q->out) std::fclose(q->out);
    if (q->stamps) std::fclose(q->stamps);
    if (q->fd >= 0) close(q->fd);
    delete q;
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t cb{};
    cb.start = qt_start;
    cb.stop = qt_stop;
    cb.pointer = qt_pointer;
    cb.delay = qt_delay;
    cb.transfer = qt_transfer;
    cb.close = qt_close;
    cb.prepare = qt_prepare;
    cb.poll_revents = qt_poll_revents;
    return cb;
}();

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(qtclock) {
    (void)root;
    long rate = 48000;
    long channels = 1;
    std::string format = "any";
    std::string infile;
    std::string outfile;
    std::string stampfile;
    double frequency = 440;
    int paced = 1;
    int busy = 0;
    snd_config_iterator_t i;
    snd_config_iterator_t next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(n, &id) < 0) continue;
        const std::string key = id;
        const char* text = nullptr;
        if (key == "comment" || key == "type" || key == "hint") continue;
        if (key == "rate" && snd_config_get_integer(n, &rate) == 0) continue;
        if (key == "channels" && snd_config_get_integer(n, &channels) == 0) continue;
        if (key == "paced" && (paced = snd_config_get_bool(n)) >= 0) continue;
        if (key == "busy" && (busy = snd_config_get_bool(n)) >= 0) continue;
        if (key == "format" && snd_config_get_string(n, &text) == 0) {
            format = text;
            continue;
        }
        if (key == "infile" && snd_config_get_string(n, &text) == 0) {
            infile = text;
            continue;
        }
        if (key == "outfile" && snd_config_get_string(n, &text) == 0) {
            outfile = text;
            continue;
        }
        if (key == "stampfile" && snd_config_get_string(n, &text) == 0) {
            stampfile = text;
            continue;
        }
        if (key == "frequency" && snd_config_get_ireal(n, &frequency) == 0 && frequency > 0) {
            continue;
        }
        SNDERR("qtclock: unknown or malformed field %s", id);
        return -EINVAL;
    }

    // A device another program holds open: it is there, but opening it fails as a sound
    // card's driver then answers.
    if (busy) return -EBUSY;

    auto* q = new QtClock;
    q->paced = paced != 0;
    q->frequency = frequency;
    q->fd = q->paced ? timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)
                     : eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stream == SND_PCM_STREAM_CAPTURE && !infile.empty()) {
        q->in = std::fopen(infile.c_str(), "rb");
    }
    if (stream == SND_PCM_STREAM_PLAYBACK && !outfile.empty()) {
        q->out = std::fopen(outfile.c_str(), "ab");
    }
    if (!stampfile.empty()) q->stamps = std::fopen(stampfile.c_str(), "a");
    if (q->fd < 0 || (!infile.empty() && stream == SND_PCM_STREAM_CAPTURE && !q->in) ||
        (!outfile.empty() && stream == SND_PCM_STREAM_PLAYBACK && !q->out) ||
        (!stampfile.empty() && !q->stamps)) {
        if (q->in) std::fclose(q->in);
        if (q->out) std::fclose(q->out);
        if (q->stamps) std::fclose(q->stamps);
        if (q->fd >= 0) close(q->fd);
        delete q;
        return -ENOENT;
    }

    q->io.version = SND_PCM_IOPLUG_VERSION;
    q->io.name = "qtclock test clock";
    q->io.callback = &kCallbacks;
    q->io.private_data = q;
    q->io.poll_fd = q->fd;
    q->io.poll_events = stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    // Paced reads wake on the timer's POLLIN for both directions.
    if (q->paced) q->io.poll_events = POLLIN;
    q->io.mmap_rw = 0;
    int err = snd_pcm_ioplug_create(&q->io, name, stream, mode);
    if (err < 0) {
        qt_close(&q->io);
        return err;
    }

    const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    unsigned formats[2] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S16_LE};
    unsigned format_count = 2;
    if (format == "FLOAT_LE") {
        format_count = 1;
    } else if (format == "U8") {
        formats[0] = SND_PCM_FORMAT_U8;
        format_count = 1;
    } else if (format == "S16_LE") {
        formats[0] = SND_PCM_FORMAT_S16_LE;
        format_count = 1;
    }
    const auto r = static_cast<unsigned>(rate);
    const auto ch = static_cast<unsigned>(channels);
    if ((err = snd_pcm_ioplug_set_param_list(&q->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&q->io, SND_PCM_IOPLUG_HW_FORMAT, format_count,
                                             formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&q->io, SND_PCM_IOPLUG_HW_CHANNELS, ch, ch)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&q->io, SND_PCM_IOPLUG_HW_RATE, r, r)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&q->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64,
                                               1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&q->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
        snd_pcm_ioplug_delete(&q->io);
        return err;
    }
    if (q->in) {
        // The file's frame count is known once the format is; read it lazily from its size.
        std::fseek(q->in, 0, SEEK_END);
        const long size = std::ftell(q->in);
        std::fseek(q->in, 0, SEEK_SET);
        const unsigned width = format == "S16_LE" ? 2 : 4;
        q->in_frames = static_cast<std::uint64_t>(size) / (width * ch);
    }
    *pcmp = q->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(qtclock);
}
