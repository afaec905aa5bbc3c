// A test-only ALSA PCM ("type qtclock") that behaves like a sound card without one: its
// pointer advances with CLOCK_MONOTONIC (a timerfd is its poll descriptor), capture comes
// from a raw file or a generated sine, playback is appended to a raw file. With "paced
// false" it moves as fast as it is read or written. Capture from a file ends when the file
// does: the stream then reports itself gone, as an unplugged device does.
//
// Paced playback keeps time as a card does: what is written queues behind what still waits
// and plays in order, snd_pcm_delay counts the frames that wait, and a stream that has
// played everything it was given stops with an underrun (EPIPE) instead of playing later
// writes the moment they come. After the client prepares it again, the next write starts it
// afresh.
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
// prepare appends "c|p open RATE PERIOD BUFFER" (frames). Paced playback also appends
//   p xrun NS          the stream ran dry at NS (an underrun)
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
    std::uint64_t file_frames = 0;  // frames moved since the open, across restarts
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

int qt_start(snd_pcm_ioplug_t* io) {
    QtClock* q = self(io);
    if (q->in_ended) return -ENODEV;
    q->start_ns = now_ns();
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

snd_pcm_sframes_t qt_pointer(snd_pcm_ioplug_t* io) {
    QtClock* q = self(io);
    const std::uint64_t buffer = io->buffer_size;
    std::uint64_t target;
    if (!q->started) {
        target = q->last_hw;
    } else if (q->paced) {
        target = static_cast<std::uint64_t>(static_cast<double>(now_ns() - q->start_ns) * io->rate /
                                            1e9);
    } else {
        target = io->stream == SND_PCM_STREAM_CAPTURE ? q->transferred + io->period_size
                                                      : q->transferred;
    }
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        if (q->started && q->paced && target >= q->transferred &&
            io->state == SND_PCM_STATE_RUNNING) {
            // Everything written has played: the card stops with an underrun. A draining
            // stream that gets here has simply finished.
            q->started = false;
            q->last_hw = q->transferred;
            if (q->stamps) {
                std::fprintf(q->stamps, "p xrun %lld\n", static_cast<long long>(due_ns(q, io)));
                std::fflush(q->stamps);
            }
            snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
            return -EPIPE;
        }
        target = std::min(target, q->transferred);
    } else {
        if (q->in) {
            if (q->transferred >= q->in_frames) {
                q->in_ended = true;
                return -ENODEV;
            }
            target = std::min(target, q->in_frames);
        }
        target = std::min(target, q->transferred + buffer - 1);
    }
    // Never move by a whole buffer in one step, or the move would read as none.
    target = std::max(q->last_hw, std::min(target, q->last_hw + buffer - 1));
    q->last_hw = target;
    return static_cast<snd_pcm_sframes_t>(target % buffer);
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
