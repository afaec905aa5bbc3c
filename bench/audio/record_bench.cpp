// The processor cost of recording a voice note against a bare alsa-lib capture loop of the
// same paced device (the clocked test device of tests/audio: 48 kHz stereo float, real
// time), measured in the same run as process CPU time per second of audio. Prints both, the
// ratio and the recording's extra cost in percent of one core (the budget is 2 %).

#include <alsa/asoundlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "alsa_home.hpp"
#include "backend/core/state.hpp"
#include "backend/voice_notes/voice.hpp"

namespace {

constexpr auto kSpan = std::chrono::seconds(3);

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads the default capture device for kSpan with nothing but alsa-lib calls.
bool bare_capture() {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return false;
    // The device set up as the audio layer sets it up: about 10 ms periods, 200 ms buffer,
    // so both sides wake up equally often and the difference is the recording's own work.
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = 48000;
    unsigned buffer_us = 200'000;
    unsigned period_us = 10'000;
    int dir = 0;
    if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
        snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, 2) < 0 ||
        snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir) < 0 ||
        snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, &dir) < 0 ||
        snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, &dir) < 0 ||
        snd_pcm_hw_params(pcm, hw) < 0 || snd_pcm_prepare(pcm) < 0) {
        snd_pcm_close(pcm);
        return false;
    }
    snd_pcm_start(pcm);
    std::vector<float> buffer(480 * 2);
    const auto end = std::chrono::steady_clock::now() + kSpan;
    while (std::chrono::steady_clock::now() < end) {
        if (snd_pcm_wait(pcm, 100) <= 0) continue;
        const auto got = snd_pcm_readi(pcm, buffer.data(), 480);
        if (got < 0 && got != -EAGAIN) snd_pcm_recover(pcm, static_cast<int>(got), 1);
    }
    snd_pcm_close(pcm);
    return true;
}

bool recording() {
    auto keep = quorvel::app::make_shared_flag(true);
    std::thread stopper([keep] {
        std::this_thread::sleep_for(kSpan);
        keep->store(false);
    });
    auto note = quorvel::app::record_voice_note(keep);
    stopper.join();
    return std::holds_alternative<quorvel::app::RecordedVoiceNote>(note);
}

template <class F>
double cpu_per_second(F run) {
    const double before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    if (!run()) return -1;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    return (cpu_seconds() - before) / wall;
}

}  // namespace

int main() {
    quorvel::test::AlsaHome home;
    home.use_clock("rate 48000 channels 2 format \"FLOAT_LE\" paced true");
    double bare = 0;
    double ours = 0;
    // Alternating rounds, so a change in the machine's load touches both sides alike.
    for (int round = 0; round < 2; ++round) {
        const double b = cpu_per_second(bare_capture);
        const double o = cpu_per_second(recording);
        if (b < 0 || o < 0) {
            std::fprintf(stderr, "the test capture device could not be opened\n");
            return 1;
        }
        bare += b / 2;
        ours += o / 2;
    }
    std::printf("bare capture:     %.3f %% of one core\n", bare * 100);
    std::printf("voice recording:  %.3f %% of one core\n", ours * 100);
    std::printf("ratio recording / bare: %.2f\n", bare > 0 ? ours / bare : 0.0);
    std::printf("extra cost: %.3f %% of one core (budget 2 %%)\n", (ours - bare) * 100);
    return 0;
}
