/*
 * Turns WAV bytes into interleaved float samples from -1 to 1, and 16-bit mono samples into WAV
 * bytes. read_wav walks the RIFF chunks, checks each size against the end before it touches the
 * body, takes the layout from the fmt chunk and returns at the first data chunk. Numbers are put
 * together byte by byte, so the host's byte order and alignment do not matter. The get and tag
 * helpers check no bounds; their callers do so first.
 */
#include "quorvel/audio/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace quorvel::audio {

namespace {

// Low byte first: 0x1234 is stored as 34 12.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The array length makes the compiler reject tags that are not four characters; the closing null
// is not written.
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
    out.insert(out.end(), tag, tag + 4);
}

std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened before its shift, as a top byte of 0x80 or more would not fit a signed int
// shifted by 24.
std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool tag_is(const std::uint8_t* p, const char (&tag)[5]) { return std::memcmp(p, tag, 4) == 0; }

struct Format {
    std::uint16_t tag{};
    std::uint16_t channels{};
    std::uint32_t rate{};
    // Bytes in one frame, that is, one sample for each channel.
    std::uint16_t block_align{};
    std::uint16_t bits{};
};

constexpr std::uint16_t kPcm = 1;
constexpr std::uint16_t kFloat = 3;
constexpr std::uint16_t kExtensible = 0xfffe;

// read_wav relies on what is checked here: a format that passes has a block align above zero and a
// bit depth that sample_at can decode.
Result<Format> read_format(const std::uint8_t* body, std::uint32_t size) {
    if (size < 16) return make_error("WAV: fmt chunk shorter than 16 bytes");
    // Bytes 8 to 11, the average byte rate, are skipped and not checked.
    Format f{get_u16(body), get_u16(body + 2), get_u32(body + 4), get_u16(body + 12),
             get_u16(body + 14)};
    if (f.tag == kExtensible) {
        // The real format is the first two bytes of the sub-format GUID.
        if (size < 40) return make_error("WAV: extensible fmt chunk shorter than 40 bytes");
        f.tag = get_u16(body + 24);
    }
    if (f.tag != kPcm && f.tag != kFloat) return make_error("WAV: not PCM or float samples");
    if (f.channels == 0) return make_error("WAV: zero channels");
    if (f.rate == 0) return make_error("WAV: zero sample rate");
    const bool bits_ok = f.tag == kFloat
                             ? f.bits == 32
                             : (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32);
    if (!bits_ok) return make_error("WAV: unsupported bits per sample");
    // Stereo at 24 bits must give 2 * 3 = 6. The product is kept in 32 bits, so a huge channel
    // count cannot wrap round to a matching value.
    if (f.block_align != static_cast<std::uint32_t>(f.channels) * (f.bits / 8)) {
        return make_error("WAV: block align does not match channels and bits");
    }
    return f;
}

float sample_at(const Format& f, const std::uint8_t* p) {
    switch (f.bits) {
        case 8:
            // 8-bit samples are unsigned with silence at 128: 0 gives -1.0, 128 gives 0.0 and 255
            // about 0.992.
            return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
        case 16:
            return static_cast<float>(static_cast<std::int16_t>(get_u16(p))) / 32768.0f;
        case 24: {
            // The three bytes go to the top of the word so that the shift back down copies the
            // sign bit: FF FF FF becomes -1, and 00 00 80 becomes -8388608, which gives -1.0.
            std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                       static_cast<std::uint32_t>(p[1]) << 16 |
                                                       static_cast<std::uint32_t>(p[2]) << 24) >>
                             8;
            return static_cast<float>(v) / 8388608.0f;
        }
        default: {
            const std::uint32_t raw = get_u32(p);
            if (f.tag == kFloat) {
                float v;
                std::memcpy(&v, &raw, sizeof v);
                // clamp would let NaN through, so it becomes silence first. Infinities are clamped
                // to full scale.
                if (std::isnan(v)) return 0.0f;
                return std::clamp(v, -1.0f, 1.0f);
            }
            return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(raw)) /
                                      2147483648.0);
        }
    }
}

}  // namespace

// Mixes one frame to mono by its mean: 0.5 and 0.25 give 0.375, times 32767 is 12287.6, stored as
// 12287. An empty frame is silence.
std::int16_t mono_sample_from_frame(std::span<const float> frame) {
    if (frame.empty()) return 0;
    float sum = 0.0f;
    for (float v : frame) sum += v;
    const float mean = sum / static_cast<float>(frame.size());
    // Converting NaN to an integer is undefined, and clamp does not remove it.
    if (std::isnan(mean)) return 0;
    const float scaled = std::clamp(std::clamp(mean, -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

std::vector<std::uint8_t> write_wav_mono16(std::span<const std::int16_t> samples,
                                           std::uint32_t sample_rate) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out;
    out.reserve(kWavHeaderBytes + data_bytes);
    put_tag(out, "RIFF");
    // The RIFF size leaves out its own first 8 bytes, so the 44-byte header counts as 36. Three
    // samples are 6 bytes and give 42.
    put_u32(out, 36 + data_bytes);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, kPcm);
    put_u16(out, 1);
    put_u32(out, sample_rate);
    // Bytes per second: one channel of 2 bytes a sample, so 16000 Hz gives 32000.
    put_u32(out, sample_rate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    put_tag(out, "data");
    put_u32(out, data_bytes);
    for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
    return out;
}

Result<DecodedWav> read_wav(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12) return make_error("WAV: shorter than a RIFF header");
    if (!tag_is(bytes.data(), "RIFF") || !tag_is(bytes.data() + 8, "WAVE")) {
        return make_error("WAV: not a RIFF/WAVE file");
    }
    const std::uint64_t riff_size = get_u32(bytes.data() + 4);
    // The size includes the WAVE tag, hence at least 4. The sum is done in 64 bits so it cannot
    // wrap. Bytes after the RIFF end are allowed and ignored.
    if (riff_size < 4 || riff_size + 8 > bytes.size()) {
        return make_error("WAV: RIFF size does not match the file");
    }
    const std::size_t end = static_cast<std::size_t>(riff_size + 8);

    std::optional<Format> format;
    std::size_t pos = 12;
    while (true) {
        // pos starts at 12 and never passes end, so this subtraction cannot wrap.
        if (end - pos < 8) return make_error("WAV: no data chunk");
        const std::uint8_t* header = bytes.data() + pos;
        const std::uint32_t size = get_u32(header + 4);
        pos += 8;
        // Compared with what is left, because adding a huge size to pos could overflow.
        if (size > end - pos) return make_error("WAV: chunk runs past the end of the file");
        const std::uint8_t* body = bytes.data() + pos;
        if (tag_is(header, "fmt ")) {
            if (format) return make_error("WAV: more than one fmt chunk");
            auto parsed = read_format(body, size);
            if (!parsed) return std::move(parsed).error();
            format = *parsed;
        } else if (tag_is(header, "data")) {
            if (!format) return make_error("WAV: data chunk before the fmt chunk");
            if (size % format->block_align != 0) {
                return make_error("WAV: data chunk ends inside a frame");
            }
            DecodedWav out;
            out.sample_rate = format->rate;
            out.channels = format->channels;
            const std::size_t bytes_per_sample = format->bits / 8;
            // Counts samples, not frames: 12 bytes of 16-bit stereo are 6 samples in 3 frames. An
            // empty data chunk gives an empty result, not an error.
            const std::size_t count = size / bytes_per_sample;
            out.samples.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                out.samples.push_back(sample_at(*format, body + i * bytes_per_sample));
            }
            return out;
        }
        // Chunks are padded to an even size.
        const std::size_t padded = static_cast<std::size_t>(size) + (size & 1u);
        // A chunk of 5 bytes takes up 6, and that last byte may lie past the end even though the
        // body did not.
        if (padded > end - pos) return make_error("WAV: chunk runs past the end of the file");
        pos += padded;
    }
}

}  // namespace quorvel::audio
