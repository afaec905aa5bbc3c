#pragma once
// The WebRTC peer connection of a call, on GStreamer's webrtcbin: one local Opus track
// written as whole encoded packets, remote tracks read as RTP payloads, and the offer,
// answer, description, candidate and close operations as awaitables of the caller's
// executor. Every callback of the element is posted into that executor; nothing runs
// on a GLib main context.
//
// Teardown: close() (or the destructor) stops every post and ends the remote tracks at
// once. Stopping the pipeline waits for the element's own threads, so the pipeline is then
// stopped and freed on a thread of its own; nothing of it stays once that is done. The
// executor's io_context must outlive the peer connection object, not the pipeline's release.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/result.hpp"

namespace quorvel::call {

// One ICE server as the server's configuration gives it ("stun:" / "turn:" / "turns:" URLs).
struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
};

// The element's forms of a server list: one STUN address (the element takes one) and
// every TURN address with its credentials percent-encoded.
struct GstIceServers {
    std::optional<std::string> stun;  // "stun://host:port"
    std::vector<std::string> turn;    // "turn(s)://user:pass@host:port[?transport=...]"
};
GstIceServers to_gst_ice_servers(const std::vector<IceServer>& servers);

enum class PeerRole { caller, callee };

enum class PeerState { new_, connecting, connected, disconnected, failed, closed, unspecified };

enum class SdpType { offer, answer };

// A session description the element has made or will take (an opaque handle).
class Description {
  public:
    struct Native;
    Description() = default;
    Description(SdpType type, std::string sdp, std::shared_ptr<Native> native)
        : native(std::move(native)), type_(type), sdp_(std::move(sdp)) {}

    SdpType type() const { return type_; }
    const std::string& sdp() const { return sdp_; }

    std::shared_ptr<Native> native;

  private:
    SdpType type_ = SdpType::offer;
    std::string sdp_;
};

// Builds a remote description from a peer's SDP text after our own checks.
Result<Description> build_remote_description(SdpType type, std::string_view sdp);

struct LocalCandidate {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
};

// A remote track: its codec's MIME type ("audio/" + the RTP encoding name as the peer
// wrote it) and, for Opus audio, a reader of its RTP payloads.
class RemoteTrack {
  public:
    struct Impl;
    explicit RemoteTrack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    const std::string& mime_type() const;
    // The next RTP payload; fails at the end of the track (peer connection closed) or
    // when the track carries nothing this side reads.
    boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_payload();

  private:
    std::shared_ptr<Impl> impl_;
};

// The local static sample track: whole Opus packets with their duration. Writes before
// the track is linked into the session are dropped (as a full queue drops them); writes
// after close fail.
class LocalAudioTrack {
  public:
    struct Impl;
    explicit LocalAudioTrack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    Status write_sample(std::span<const std::uint8_t> packet, std::chrono::nanoseconds duration);

  private:
    std::shared_ptr<Impl> impl_;
};

class PeerConnection {
  public:
    struct Callbacks {
        std::function<void(LocalCandidate)> local_candidate;
        std::function<void(PeerState)> connection_state;
        std::function<void(RemoteTrack)> track;
    };

    // Builds the peer connection with its local Opus track. Callbacks run on `ex`.
    // Fails with the stack's own text (for example when an element is missing).
    static Result<std::shared_ptr<PeerConnection>> create(boost::asio::any_io_executor ex,
                                                          const std::vector<IceServer>& servers,
                                                          PeerRole role, Callbacks callbacks);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    LocalAudioTrack local_track() const;

    boost::asio::awaitable<Result<Description>> create_offer();
    boost::asio::awaitable<Result<Description>> create_answer();
    boost::asio::awaitable<Status> set_local_description(const Description& d);
    // On the callee, the first applied offer also links the local track with the offer's
    // Opus payload type, so that the answer sends audio.
    boost::asio::awaitable<Status> set_remote_description(const Description& d);
    // Adds a remote candidate. Without an m-line index, the index of the m-line whose
    // media id matches is used, else 0. The text is checked first.
    boost::asio::awaitable<Status> add_ice_candidate(std::string candidate,
                                                     std::optional<std::string> sdp_mid,
                                                     std::optional<std::uint16_t> sdp_mline_index);
    // Ends the peer connection at once: callbacks are never posted after it, and the
    // pipeline is stopped and freed off the caller's thread (see the top of this file).
    // Idempotent.
    Status close();

    // Liveness: when RTP or RTCP last arrived from the peer (nullopt before any). The
    // element keeps reporting "connected" after the peer vanished, so a watchdog uses this.
    std::optional<std::chrono::steady_clock::time_point> last_media_received() const;

    struct Impl;

  private:
    explicit PeerConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Blocks until the pipeline of every peer connection closed so far has been stopped and
// freed, or `bound` has passed; true when they all were.
bool wait_for_closed_peer_connections(std::chrono::milliseconds bound);

// Loads GStreamer once per process and checks that every element the calls use exists.
Status ensure_media_stack();

}  // namespace quorvel::call
