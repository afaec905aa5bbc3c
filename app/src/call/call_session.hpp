#pragma once
// One call between this device and one peer device: the STUN/TURN servers, the peer
// connection with its local Opus track, the call audio, the signaling websocket, and the
// loop that exchanges sealed signals with the peer until the call ends.
//
// Nothing in a session can hang: every set-up step, the waits for the WebRTC element
// included, is abandoned once `running` clears (checked every 100 ms), the network steps
// have their own time-outs, and a connected peer connection that has received no media for
// a while counts as failed.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call/signaling_socket.hpp"
#include "call/webrtc_peer.hpp"
#include "quorvel/api/client.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/crypto/rtc_signal.hpp"

namespace quorvel::call {

inline constexpr std::string_view kCallEndedReason = "Звонок завершён";
inline constexpr std::string_view kSignalingStoppedText = "Signaling остановлен";
inline constexpr std::string_view kNoSdpOfferText = "Нет SDP offer";
inline constexpr std::string_view kNoSdpAnswerText = "Нет SDP answer";
inline constexpr std::string_view kNoIceCandidateText = "Нет ICE candidate";
inline constexpr std::string_view kSessionUnfinishedText =
    "WebRTC: the call session did not finish";

inline constexpr std::size_t kOutgoingSignalCapacity = 64;
inline constexpr auto kSessionTick = std::chrono::milliseconds(100);

// The five shared booleans of a call (the GUI thread holds the same ones).
struct CallSessionFlags {
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<std::atomic<bool>> muted;
    std::shared_ptr<std::atomic<bool>> connected;
    std::shared_ptr<std::atomic<bool>> peer_speaking;
    std::shared_ptr<std::atomic<bool>> peer_muted;
};
CallSessionFlags make_call_session_flags(bool running);

struct CallSessionOptions {
    api::HttpTimeouts http = api::kApiClientTimeouts;
    std::chrono::milliseconds websocket_connect = kSignalingConnectTimeout;
    // A "connected" peer connection with no RTP or RTCP from the peer for this long has
    // lost its peer (the element never reports that itself).
    std::chrono::milliseconds media_silence_limit = std::chrono::seconds(30);
    // The callee announces readiness again this often until an offer arrives, so a lost
    // announcement does not leave the call without media.
    std::chrono::milliseconds ready_repeat = std::chrono::seconds(2);
};

// The blocking threads of one call's audio; joined by whoever runs the session once
// `running` is false.
class CallThreads {
  public:
    CallThreads() = default;
    ~CallThreads() { join(); }
    CallThreads(const CallThreads&) = delete;
    CallThreads& operator=(const CallThreads&) = delete;

    void start(std::function<void()> body);
    void join();

  private:
    std::mutex m_;
    std::vector<std::thread> threads_;
};

// Carries the call until it is over. Returns success when the call ended normally (either
// side hung up, the flags said so, or the server closed the websocket), else one error text
// for classify_call_failure. Runs on a single-threaded io_context that outlives it.
boost::asio::awaitable<Status> run_call_session(std::string access_token, crypto::CallSecret secret,
                                                std::string base_url, CallSessionFlags flags,
                                                Uuid own_device_id, Uuid peer_device_id,
                                                PeerRole role, CallThreads& threads,
                                                CallSessionOptions options = {});

// The call worker's body: its own io_context on the calling thread, the session until it
// returns, then `running` cleared and the audio threads joined.
Status run_call_worker(std::string access_token, crypto::CallSecret secret, std::string base_url,
                       CallSessionFlags flags, Uuid own_device_id, Uuid peer_device_id,
                       PeerRole role, CallSessionOptions options = {});

}  // namespace quorvel::call
