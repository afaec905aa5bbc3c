#pragma once
// A private HOME whose .asoundrc decides what "default" is, for tests without a sound card.
// alsa-lib reads its configuration once and caches it: switching HOME also drops that
// cache, so it must happen while no PCM is open.

#include <alsa/asoundlib.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace quorvel::test {

class AlsaHome {
  public:
    // An empty HOME: no .asoundrc, so on a machine without a card there is no "default".
    AlsaHome() {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() /
               ("quorvel-alsa-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        activate();
    }
    ~AlsaHome() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    AlsaHome(const AlsaHome&) = delete;
    AlsaHome& operator=(const AlsaHome&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }

    // Writes the .asoundrc and makes alsa-lib read it on the next open.
    void configure(const std::string& asoundrc) {
        std::ofstream(dir_ / ".asoundrc") << asoundrc;
        activate();
    }

    // "default" plays into `out` and captures from `in` (raw FLOAT_LE frames), at whatever
    // rate and channel count the client asks for, unpaced.
    void use_files(const std::filesystem::path& in, const std::filesystem::path& out) {
        configure(
            "pcm.!default {\n type asym\n"
            " playback.pcm { type file slave.pcm \"null\" file \"" +
            out.string() +
            "\" format \"raw\" }\n"
            " capture.pcm { type file slave.pcm \"null\" file \"/dev/null\" infile \"" +
            in.string() + "\" format \"raw\" }\n}\n");
    }

    // "default" is the clock plugin with the given fields ("rate 48000 channels 2 ...").
    void use_clock(const std::string& fields) {
        configure(std::string("pcm_type.qtclock { lib \"") + QTCLOCK_PLUGIN + "\" }\n" +
                  "pcm.!default { type qtclock " + fields + " }\n");
    }

  private:
    void activate() {
        setenv("HOME", dir_.c_str(), 1);
        snd_config_update_free_global();
    }
    std::filesystem::path dir_;
};

inline void write_floats(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

inline std::vector<float> read_floats(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    // An empty file gives an empty vector, whose data() may be null: memcpy must not see it.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

}  // namespace quorvel::test
