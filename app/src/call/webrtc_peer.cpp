#include "call/webrtc_peer.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "call/sdp_check.hpp"

namespace quorvel::call {

namespace asio = boost::asio;

namespace {

// The elements a call needs; a missing one fails set-up with our own text.
constexpr const char* kElements[] = {"webrtcbin",   "rtpopuspay", "appsrc",  "appsink",
                                     "queue",       "fakesink",   "nicesrc", "nicesink",
                                     "dtlssrtpenc", "srtpenc"};

constexpr int kMicQueueBuffers = 3;
constexpr int kRemoteQueueBuffers = 4;
constexpr auto kCapsWait = std::chrono::milliseconds(500);
constexpr auto kCapsPoll = std::chrono::milliseconds(5);

std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string percent_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// The host, port and query of a server URL must not be able to smuggle credentials or a
// path into the element's URL.
bool plain_server_part(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '[' ||
                        c == ']' || c == '?' || c == '=' || c == '&' || c == '_' || c == '~';
        if (!ok) return false;
    }
    return s.front() != '?' && s.front() != ':';
}

}  // namespace

GstIceServers to_gst_ice_servers(const std::vector<IceServer>& servers) {
    GstIceServers out;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            std::string_view u = url;
            std::string scheme;
            for (const char* s : {"stun", "turns", "turn"}) {
                const std::string p = std::string(s) + ":";
                if (u.starts_with(p)) {
                    scheme = s;
                    u.remove_prefix(p.size());
                    break;
                }
            }
            if (scheme.empty()) continue;
            if (u.starts_with("//")) u.remove_prefix(2);
            if (!plain_server_part(u)) continue;
            if (scheme == "stun") {
                if (out.stun) continue;  // the element takes one STUN server
                out.stun = "stun://" + std::string(u.substr(0, u.find('?')));
            } else {
                out.turn.push_back(scheme + "://" + percent_encode(server.username) + ":" +
                                   percent_encode(server.credential) + "@" + std::string(u));
            }
        }
    }
    return out;
}

Status ensure_media_stack() {
    static std::once_flag once;
    static std::string init_error;
    std::call_once(once, [] {
        GError* err = nullptr;
        if (!gst_init_check(nullptr, nullptr, &err)) {
            init_error = std::string("WebRTC: GStreamer did not start: ") +
                         (err ? err->message : "unknown reason");
            if (err) g_error_free(err);
        }
    });
    if (!init_error.empty()) return make_error(init_error);
    std::string missing;
    for (const char* name : kElements) {
        GstElementFactory* f = gst_element_factory_find(name);
        if (f == nullptr) {
            missing += missing.empty() ? "" : ", ";
            missing += name;
        } else {
            gst_object_unref(f);
        }
    }
    if (!missing.empty()) return make_error("WebRTC: GStreamer elements missing: " + missing);
    return {};
}

// ---------------------------------------------------------------------------------------
// State shared with GStreamer's threads.

namespace {

struct Shared : std::enable_shared_from_this<Shared> {
    asio::any_io_executor ex;
    std::mutex m;
    bool alive = true;  // guarded by m: posts stop for good when it turns false
    std::atomic<std::int64_t> last_media{0};
    std::atomic<bool> media_seen{false};

    std::atomic<std::uint64_t> next_track{0};

    // The executor's thread only. The tracks' channels are made, used and dropped there
    // alone: GStreamer's threads name a track by its number, so none of them ever holds
    // one of the executor's objects (they may run on after the executor is gone).
    bool closed = false;
    PeerConnection::Callbacks callbacks;
    std::map<std::uint64_t, std::shared_ptr<RemoteTrack::Impl>> tracks;
    std::vector<std::optional<std::string>> local_mids;

    template <class F>
    void post(F&& f) {
        std::lock_guard lock(m);
        if (alive) asio::post(ex, std::forward<F>(f));
    }
    void touch() {
        last_media.store(now_ticks(), std::memory_order_relaxed);
        media_seen.store(true, std::memory_order_release);
    }
};

}  // namespace

struct Description::Native {
    GstWebRTCSessionDescription* desc = nullptr;
    ~Native() {
        if (desc) gst_webrtc_session_description_free(desc);
    }
};

struct RemoteTrack::Impl {
    using Channel =
        asio::experimental::channel<void(boost::system::error_code, std::vector<std::uint8_t>)>;
    Impl(asio::any_io_executor ex, std::string mime, bool readable)
        : mime(std::move(mime)), readable(readable), ch(ex, kRemoteQueueBuffers) {}
    std::string mime;
    bool readable;
    Channel ch;
};

struct LocalAudioTrack::Impl {
    GstElement* appsrc = nullptr;  // own reference
    std::atomic<bool> linked{false};
    std::atomic<bool> closed{false};
    ~Impl() {
        if (appsrc) gst_object_unref(appsrc);
    }
};

const std::string& RemoteTrack::mime_type() const { return impl_->mime; }

asio::awaitable<Result<std::vector<std::uint8_t>>> RemoteTrack::read_payload() {
    if (!impl_->readable) co_return make_error("WebRTC: track not readable");
    auto [ec, payload] = co_await impl_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return make_error("WebRTC: track ended");
    co_return std::move(payload);
}

Status LocalAudioTrack::write_sample(std::span<const std::uint8_t> packet,
                                     std::chrono::nanoseconds duration) {
    if (impl_->closed.load()) return make_error("WebRTC: track closed");
    if (packet.empty()) return make_error("WebRTC: empty sample");
    if (!impl_->linked.load()) return {};
    GstBuffer* buf = gst_buffer_new_memdup(packet.data(), packet.size());
    GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(impl_->appsrc), buf);
    if (flow != GST_FLOW_OK)
        return make_error(std::string("WebRTC: track write failed: ") + gst_flow_get_name(flow));
    return {};
}

Result<Description> build_remote_description(SdpType type, std::string_view sdp) {
    auto checked = check_session_description(sdp);
    if (!checked) return std::move(checked).error();
    // An audio call has one media line; more would only make the element work for the peer.
    if (checked->mids.size() > kCallMediaLines)
        return make_error("SDP: more media lines than an audio call has");
    // The element adds the candidates written in the description as it adds trickled ones,
    // so those that name a host go before it sees them.
    std::string text = without_host_name_candidates(sdp);
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &msg) != GST_SDP_OK || !msg)
        return make_error("SDP: unreadable description");
    auto native = std::make_shared<Description::Native>();
    native->desc = gst_webrtc_session_description_new(
        type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    return Description(type, std::move(text), std::move(native));
}

// ---------------------------------------------------------------------------------------
// Closed pipelines are stopped and freed each on a thread of its own: one whose element never
// lets go holds its own thread and nothing of any other call. A thread ends once its
// pipeline is freed, so a process between calls holds no thread for them.

namespace {

class PipelineReleaser {
  public:
    static PipelineReleaser& instance() {
        // Never destroyed: a pipeline still stopping when the process exits does not hold
        // the exit up.
        static auto* releaser = new PipelineReleaser;
        return *releaser;
    }

    void release(std::function<void()> job) {
        std::unique_lock lock(m_);
        join_finished_locked();
        const auto it = releases_.emplace(releases_.end());
        it->job = std::move(job);
        try {
            it->thread = std::thread([this, it] { run(*it); });
        } catch (const std::system_error&) {
            // No thread to be had: the caller waits for the pipeline rather than leave it.
            auto job_here = std::move(it->job);
            releases_.erase(it);
            lock.unlock();
            job_here();
        }
    }

    bool wait(std::chrono::milliseconds bound) {
        std::unique_lock lock(m_);
        const bool all = idle_.wait_for(lock, bound, [this] {
            return std::all_of(releases_.begin(), releases_.end(),
                               [](const Release& r) { return r.done; });
        });
        join_finished_locked();
        return all;
    }

  private:
    struct Release {
        std::function<void()> job;  // the release's own thread only, until it is done
        std::thread thread;
        bool done = false;  // guarded by m_
    };

    void run(Release& release) {
        release.job();
        release.job = nullptr;
        std::lock_guard lock(m_);
        release.done = true;
        idle_.notify_all();
    }

    // A finished release's thread has nothing left to do but return, so joining it is quick.
    void join_finished_locked() {
        for (auto it = releases_.begin(); it != releases_.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            it->thread.join();
            it = releases_.erase(it);
        }
    }

    std::mutex m_;
    std::condition_variable idle_;
    std::list<Release> releases_;
};

void release_pipeline(std::function<void()> job) {
    PipelineReleaser::instance().release(std::move(job));
}

}  // namespace

bool wait_for_closed_peer_connections(std::chrono::milliseconds bound) {
    return PipelineReleaser::instance().wait(bound);
}

struct PeerConnection::Impl {
    std::shared_ptr<Shared> sh;
    PeerRole role = PeerRole::caller;
    GstElement* pipeline = nullptr;
    GstElement* pc = nullptr;      // owned by the pipeline
    GstElement* rtpbin = nullptr;  // own reference, when the element exposes it
    GstElement* pay = nullptr;     // own reference
    std::shared_ptr<LocalAudioTrack::Impl> mic;
    std::vector<std::optional<std::string>> remote_mids;
    bool closed = false;

    Status link_mic(int payload_type);
    Status close();
};

namespace {

// Nothing reads the bus, so every message is dropped as it is posted. A handler that drops a
// message owns it, and a message holds the element that posted it: one not released here
// would keep the whole pipeline, its threads and its sockets, after the call.
GstBusSyncReply drop_bus_message(GstBus*, GstMessage* message, gpointer) {
    gst_message_unref(message);
    return GST_BUS_DROP;
}

PeerState map_state(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return PeerState::new_;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return PeerState::connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return PeerState::connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return PeerState::disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return PeerState::failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return PeerState::closed;
    }
    return PeerState::unspecified;
}

std::vector<std::optional<std::string>> mids_of(const GstSDPMessage* msg) {
    std::vector<std::optional<std::string>> out;
    for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
        const gchar* mid =
            gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(msg, i), "mid");
        out.push_back(mid ? std::optional<std::string>(mid) : std::nullopt);
    }
    return out;
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* sh = static_cast<Shared*>(data);
    if (candidate == nullptr) return;  // end of gathering
    sh->post([sh = sh->shared_from_this(), mline, text = std::string(candidate)]() {
        if (sh->closed || !sh->callbacks.local_candidate) return;
        // The media id comes from the local description as we set it: the element's own
        // copy changes on its thread while candidates are added, so it is never read.
        LocalCandidate c{text, std::nullopt, std::nullopt};
        if (mline < sh->local_mids.size()) c.sdp_mid = sh->local_mids[mline];
        if (mline <= 0xffff) c.sdp_mline_index = static_cast<std::uint16_t>(mline);
        sh->callbacks.local_candidate(std::move(c));
    });
}

void on_connection_state(GObject* obj, GParamSpec*, gpointer data) {
    auto* sh = static_cast<Shared*>(data);
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(obj, "connection-state", &s, nullptr);
    const PeerState state = map_state(s);
    sh->post([sh = sh->shared_from_this(), state]() {
        if (!sh->closed && sh->callbacks.connection_state) sh->callbacks.connection_state(state);
    });
}

void on_ssrc_active(GstElement*, guint, guint, gpointer data) {
    static_cast<Shared*>(data)->touch();
}

GstPadProbeReturn on_remote_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<Shared*>(data)->touch();
    return GST_PAD_PROBE_OK;
}

struct SinkCtx {
    std::shared_ptr<Shared> sh;
    std::uint64_t track = 0;
};

GstFlowReturn on_new_sample(GstAppSink* sink, gpointer data) {
    auto* ctx = static_cast<SinkCtx*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_EOS;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (buf && gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) {
        const auto* p = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        std::vector<std::uint8_t> payload(p, p + gst_rtp_buffer_get_payload_len(&rtp));
        gst_rtp_buffer_unmap(&rtp);
        ctx->sh->post([sh = ctx->sh, id = ctx->track, payload = std::move(payload)]() mutable {
            if (sh->closed) return;
            if (auto track = sh->tracks.find(id); track != sh->tracks.end())
                track->second->ch.try_send(boost::system::error_code{}, std::move(payload));
        });
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void free_sink_ctx(gpointer data) { delete static_cast<SinkCtx*>(data); }

void on_pad_added(GstElement* pc, GstPad* pad, gpointer data) {
    auto* sh = static_cast<Shared*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_remote_buffer, sh, nullptr);

    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
    std::string media, encoding;
    if (caps && gst_caps_get_size(caps) > 0) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        if (const gchar* m = gst_structure_get_string(s, "media")) media = m;
        if (const gchar* e = gst_structure_get_string(s, "encoding-name")) encoding = e;
    }
    if (caps) gst_caps_unref(caps);
    const bool opus = media == "audio" && lower_ascii(encoding) == "opus";

    {
        // A pad of a closed peer connection that is still stopping gets nothing.
        std::lock_guard lock(sh->m);
        if (!sh->alive) return;
    }
    GstElement* bin = GST_ELEMENT(gst_element_get_parent(pc));
    if (bin == nullptr) return;
    GstElement* first = nullptr;
    const std::uint64_t track = sh->next_track.fetch_add(1);
    if (opus) {
        // No queue in front: the callback only copies the payload and posts it, so the
        // element's own streaming thread can run it without another thread hand-off.
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        g_object_set(sink, "sync", FALSE, "max-buffers", guint(kRemoteQueueBuffers), "drop", TRUE,
                     "emit-signals", FALSE, nullptr);
        GstAppSinkCallbacks cbs{};
        cbs.new_sample = on_new_sample;
        std::shared_ptr<Shared> owner;
        // SinkCtx needs an owning handle of the shared state; the peer connection keeps one
        // in the element's qdata for exactly this.
        auto* holder = static_cast<std::shared_ptr<Shared>*>(
            g_object_get_data(G_OBJECT(pc), "quorvel-shared"));
        if (holder) owner = *holder;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cbs, new SinkCtx{owner, track},
                                   free_sink_ctx);
        gst_bin_add(GST_BIN(bin), sink);
        gst_element_sync_state_with_parent(sink);
        first = sink;
    } else {
        first = gst_element_factory_make("fakesink", nullptr);
        g_object_set(first, "sync", FALSE, nullptr);
        gst_bin_add(GST_BIN(bin), first);
        gst_element_sync_state_with_parent(first);
    }
    GstPad* sinkpad = gst_element_get_static_pad(first, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
    gst_object_unref(bin);

    sh->post([sh = sh->shared_from_this(), track, opus,
              mime = (media.empty() ? "application" : media) + "/" + encoding]() {
        if (sh->closed) return;
        auto impl = std::make_shared<RemoteTrack::Impl>(sh->ex, mime, opus);
        sh->tracks.emplace(track, impl);
        if (sh->callbacks.track) sh->callbacks.track(RemoteTrack(impl));
    });
}

// One element operation answered through a GstPromise: the reply is copied on the
// element's thread and handed to the awaiting coroutine on the executor. Nothing is ever
// awaited on the element's own thread. The wait can be cancelled (a hang-up racing it): it
// then completes at once with no reply, and the element's later reply is dropped.
template <class Handler>
struct PromiseOp {
    PromiseOp(std::shared_ptr<Shared> sh, Handler h) : sh(std::move(sh)), handler(std::move(h)) {}
    std::shared_ptr<Shared> sh;
    std::mutex m;
    std::optional<Handler> handler;       // until the reply or the cancellation takes it
    boost::asio::cancellation_slot slot;  // the executor's thread only

    std::optional<Handler> take() {
        std::lock_guard lock(m);
        std::optional<Handler> h;
        if (handler) {
            h.emplace(std::move(*handler));
            handler.reset();
        }
        return h;
    }
    // Runs the handler on the executor; the cancellation handler goes first.
    static void finish(std::shared_ptr<PromiseOp> op, Handler h, GstStructure* reply) {
        std::lock_guard lock(op->sh->m);
        if (!op->sh->alive) {
            if (reply) gst_structure_free(reply);
            return;
        }
        asio::post(op->sh->ex, [op, h = std::move(h), reply]() mutable {
            if (op->slot.is_connected()) op->slot.clear();
            std::move(h)(reply);
        });
    }
    static void on_change(GstPromise* p, gpointer data) {
        const auto& op = *static_cast<std::shared_ptr<PromiseOp>*>(data);
        GstStructure* copy = nullptr;
        if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
            const GstStructure* s = gst_promise_get_reply(p);
            copy = s ? gst_structure_copy(s) : gst_structure_new_empty("reply");
        }
        auto h = op->take();
        if (!h) {
            if (copy) gst_structure_free(copy);
            return;
        }
        finish(op, std::move(*h), copy);
    }
    static void on_destroy(gpointer data) {
        auto* holder = static_cast<std::shared_ptr<PromiseOp>*>(data);
        // A promise dropped without a reply (the element stopped) interrupts the wait.
        if (auto h = (*holder)->take()) finish(*holder, std::move(*h), nullptr);
        delete holder;
    }
};

struct StructureFree {
    void operator()(GstStructure* s) const {
        if (s) gst_structure_free(s);
    }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

// Coroutine parameters here are plain pointers and references: the peer connection
// outlives every operation awaited on it.
template <class Emit>
asio::awaitable<StructurePtr> await_promise(Shared* sh, const Emit& emit) {
    GstStructure* reply =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(GstStructure*)>(
            [sh, &emit](auto handler) {
                using Op = PromiseOp<decltype(handler)>;
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto op = std::make_shared<Op>(sh->shared_from_this(), std::move(handler));
                if (slot.is_connected()) {
                    op->slot = slot;
                    slot.assign([op](asio::cancellation_type) {
                        if (auto h = op->take()) Op::finish(op, std::move(*h), nullptr);
                    });
                }
                GstPromise* p = gst_promise_new_with_change_func(
                    &Op::on_change, new std::shared_ptr<Op>(op), &Op::on_destroy);
                emit(p);
                gst_promise_unref(p);
            },
            asio::use_awaitable);
    co_return StructurePtr(reply);
}

// The element's error text of a reply, or our own when the operation was interrupted.
std::optional<std::string> reply_error(const GstStructure* reply) {
    if (reply == nullptr) return std::string("WebRTC: operation interrupted");
    if (gst_structure_has_field_typed(reply, "error", G_TYPE_ERROR)) {
        GError* e = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
        std::string text = e && e->message ? e->message : "WebRTC: operation failed";
        if (e) g_error_free(e);
        return text;
    }
    return std::nullopt;
}

GstCaps* opus_codec_caps(int pt) {
    return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio",
                               "encoding-name", G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT, pt,
                               "clock-rate", G_TYPE_INT, 48000, nullptr);
}

void configure_transceiver(GstWebRTCRTPTransceiver* t, int pt) {
    GstCaps* caps = opus_codec_caps(pt);
    g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, "codec-preferences",
                 caps, nullptr);
    gst_caps_unref(caps);
}

void free_shared_holder(gpointer p) { delete static_cast<std::shared_ptr<Shared>*>(p); }

bool has_property(gpointer object, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

// Turns UPnP off on the element's libnice agent before it gathers anything. An ICE agent
// that is not libnice's has no such setting to turn off.
Status turn_off_upnp(GstElement* pc) {
    if (!has_property(pc, "ice-agent")) return {};
    GObject* ice = nullptr;
    g_object_get(pc, "ice-agent", &ice, nullptr);
    if (ice == nullptr || !has_property(ice, "agent")) {
        if (ice) g_object_unref(ice);
        return {};
    }
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_unref(ice);
    if (agent == nullptr) return make_error("WebRTC: the ICE agent could not be configured");
    bool off = true;
    if (has_property(agent, "upnp")) {
        g_object_set(agent, "upnp", FALSE, nullptr);
        gboolean upnp = TRUE;
        g_object_get(agent, "upnp", &upnp, nullptr);
        off = !upnp;
    }
    g_object_unref(agent);
    if (!off) return make_error("WebRTC: UPnP could not be turned off");
    return {};
}

}  // namespace

// Links appsrc ! rtpopuspay to the element's first sink pad with the given payload type.
Status PeerConnection::Impl::link_mic(int payload_type) {
    g_object_set(pay, "pt", guint(payload_type), nullptr);
    GstPad* sinkpad = gst_element_request_pad_simple(pc, "sink_0");
    if (sinkpad == nullptr) return make_error("WebRTC: no sink pad for the audio track");
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sinkpad), "msid"))
        g_object_set(sinkpad, "msid", "quorvel", nullptr);
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sinkpad, "transceiver", &trans, nullptr);
    if (trans) {
        configure_transceiver(trans, payload_type);
        gst_object_unref(trans);
    }
    gst_bin_add_many(GST_BIN(pipeline), mic->appsrc, pay, nullptr);
    bool ok = gst_element_link(mic->appsrc, pay);
    GstPad* src = gst_element_get_static_pad(pay, "src");
    ok = ok && gst_pad_link(src, sinkpad) == GST_PAD_LINK_OK;
    gst_object_unref(src);
    gst_object_unref(sinkpad);
    if (!ok) return make_error("WebRTC: the audio track could not be linked");
    gst_element_sync_state_with_parent(pay);
    gst_element_sync_state_with_parent(mic->appsrc);
    mic->linked.store(true);
    return {};
}

Status PeerConnection::Impl::close() {
    if (closed) return {};
    closed = true;
    {
        std::lock_guard lock(sh->m);
        sh->alive = false;
    }
    sh->closed = true;
    mic->closed.store(true);
    for (auto& [id, track] : sh->tracks) track->ch.close();
    sh->tracks.clear();
    // Stopping the pipeline waits for the element's own threads, which may be busy for as
    // long as the element likes: the call is over for its caller now, and the pipeline is
    // stopped and freed off this thread.
    release_pipeline([pipeline = pipeline, pc = pc, rtpbin = rtpbin, pay = pay, sh = sh] {
        (void)gst_element_set_state(pipeline, GST_STATE_NULL);
        g_signal_handlers_disconnect_by_data(pc, sh.get());
        if (rtpbin) {
            g_signal_handlers_disconnect_by_data(rtpbin, sh.get());
            gst_object_unref(rtpbin);
        }
        gst_object_unref(pay);
        gst_object_unref(pipeline);
    });
    rtpbin = nullptr;
    pay = nullptr;
    pipeline = nullptr;
    pc = nullptr;
    return {};
}

PeerConnection::PeerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() {
    if (impl_) (void)impl_->close();
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(
    asio::any_io_executor ex, const std::vector<IceServer>& servers, PeerRole role,
    Callbacks callbacks) {
    if (auto st = ensure_media_stack(); !st) return std::move(st).error();

    auto impl = std::make_unique<Impl>();
    impl->role = role;
    impl->sh = std::make_shared<Shared>();
    impl->sh->ex = ex;
    impl->sh->callbacks = std::move(callbacks);
    Shared* sh = impl->sh.get();

    impl->pipeline = gst_pipeline_new(nullptr);
    impl->pc = gst_element_factory_make("webrtcbin", "pc");
    GstElement* appsrc = gst_element_factory_make("appsrc", "mic");
    impl->pay = gst_element_factory_make("rtpopuspay", nullptr);
    impl->mic = std::make_shared<LocalAudioTrack::Impl>();
    if (!impl->pipeline || !impl->pc || !appsrc || !impl->pay) {
        if (impl->pipeline) gst_object_unref(impl->pipeline);
        if (impl->pc) gst_object_unref(impl->pc);
        if (appsrc) gst_object_unref(appsrc);
        if (impl->pay) gst_object_unref(impl->pay);
        return make_error("WebRTC: the peer connection could not be created");
    }
    // The audio branch is kept by reference so that the callee can link it later.
    impl->mic->appsrc = GST_ELEMENT(gst_object_ref_sink(appsrc));
    gst_object_ref_sink(impl->pay);

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(impl->pipeline));
    gst_bus_set_sync_handler(bus, drop_bus_message, nullptr, nullptr);
    gst_object_unref(bus);

    g_object_set(impl->pc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 60u,
                 nullptr);
    const GstIceServers ice = to_gst_ice_servers(servers);
    if (ice.stun) g_object_set(impl->pc, "stun-server", ice.stun->c_str(), nullptr);
    for (const auto& turn : ice.turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(impl->pc, "add-turn-server", turn.c_str(), &added);
    }
    // libnice asks the local network for a UPnP router and maps the call's ports on it
    // unless told not to: a change to the user's router that nobody asked for.
    gst_bin_add(GST_BIN(impl->pipeline), impl->pc);
    if (auto st = turn_off_upnp(impl->pc); !st) {
        gst_object_unref(impl->pipeline);  // and the element with it
        gst_object_unref(impl->pay);
        return std::move(st).error();
    }

    GstCaps* caps =
        gst_caps_from_string("audio/x-opus,rate=48000,channels=1,channel-mapping-family=0");
    g_object_set(appsrc, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp",
                 TRUE, "max-buffers", guint64(kMicQueueBuffers), "leaky-type", 2 /* downstream */,
                 "block", FALSE, nullptr);
    gst_caps_unref(caps);

    // Signal handlers see the shared state through a raw pointer, valid until close()
    // disconnects them; the appsinks made for remote tracks take an owning handle.
    g_object_set_data_full(G_OBJECT(impl->pc), "quorvel-shared",
                           new std::shared_ptr<Shared>(impl->sh), free_shared_holder);
    g_signal_connect(impl->pc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), sh);
    g_signal_connect(impl->pc, "notify::connection-state", G_CALLBACK(on_connection_state), sh);
    g_signal_connect(impl->pc, "pad-added", G_CALLBACK(on_pad_added), sh);
    impl->rtpbin = gst_bin_get_by_name(GST_BIN(impl->pc), "rtpbin");
    if (impl->rtpbin)
        g_signal_connect(impl->rtpbin, "on-ssrc-active", G_CALLBACK(on_ssrc_active), sh);

    auto peer = std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
    Impl& i = *peer->impl_;
    if (role == PeerRole::caller) {
        if (auto st = i.link_mic(111); !st) return std::move(st).error();
    }
    if (gst_element_set_state(i.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return make_error("WebRTC: the peer connection could not be started");
    return peer;
}

LocalAudioTrack PeerConnection::local_track() const { return LocalAudioTrack(impl_->mic); }

namespace {

asio::awaitable<Result<Description>> make_description(Shared* sh, GstElement* pc, SdpType type) {
    const char* signal = type == SdpType::offer ? "create-offer" : "create-answer";
    const char* field = type == SdpType::offer ? "offer" : "answer";
    auto emit = [pc, signal](GstPromise* p) { g_signal_emit_by_name(pc, signal, nullptr, p); };
    auto reply = co_await await_promise(sh, emit);
    if (auto e = reply_error(reply.get())) co_return make_error(*e);
    if (!gst_structure_has_field_typed(reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION))
        co_return make_error(std::string("WebRTC: no ") + field + " was made");
    GstWebRTCSessionDescription* desc = nullptr;
    gst_structure_get(reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (desc == nullptr) co_return make_error(std::string("WebRTC: no ") + field + " was made");
    auto native = std::make_shared<Description::Native>();
    native->desc = desc;
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    co_return Description(type, std::move(sdp), std::move(native));
}

}  // namespace

asio::awaitable<Result<Description>> PeerConnection::create_offer() {
    if (impl_->closed) co_return make_error("WebRTC: the peer connection is closed");
    auto d = co_await make_description(impl_->sh.get(), impl_->pc, SdpType::offer);
    co_return d;
}

asio::awaitable<Result<Description>> PeerConnection::create_answer() {
    if (impl_->closed) co_return make_error("WebRTC: the peer connection is closed");
    auto d = co_await make_description(impl_->sh.get(), impl_->pc, SdpType::answer);
    co_return d;
}

namespace {

asio::awaitable<Status> apply_description(Shared* sh, GstElement* pc, const Description& d,
                                          const char* signal) {
    if (!d.native || !d.native->desc) co_return make_error("WebRTC: empty description");
    GstWebRTCSessionDescription* desc = d.native->desc;
    auto emit = [pc, signal, desc](GstPromise* p) { g_signal_emit_by_name(pc, signal, desc, p); };
    auto reply = co_await await_promise(sh, emit);
    if (auto e = reply_error(reply.get())) co_return make_error(*e);
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> PeerConnection::set_local_description(const Description& d) {
    if (impl_->closed) co_return make_error("WebRTC: the peer connection is closed");
    if (d.native && d.native->desc) impl_->sh->local_mids = mids_of(d.native->desc->sdp);
    auto st = co_await apply_description(impl_->sh.get(), impl_->pc, d, "set-local-description");
    co_return st;
}

asio::awaitable<Status> PeerConnection::set_remote_description(const Description& d) {
    Impl& i = *impl_;
    if (i.closed) co_return make_error("WebRTC: the peer connection is closed");
    auto st = co_await apply_description(i.sh.get(), i.pc, d, "set-remote-description");
    if (!st) co_return st;
    if (i.closed) co_return make_error("WebRTC: the peer connection is closed");
    i.remote_mids = mids_of(d.native->desc->sdp);
    if (i.role == PeerRole::callee && d.type() == SdpType::offer && !i.mic->linked.load()) {
        // The element matches no transceiver made in advance to the peer's offer, so the
        // audio branch joins now, with the payload type the offer gives Opus.
        auto summary = check_session_description(d.sdp());
        if (summary && summary->opus_payload_type) {
            if (auto linked = i.link_mic(*summary->opus_payload_type); !linked) co_return linked;
            GstPad* sinkpad = gst_element_get_static_pad(i.pc, "sink_0");
            asio::steady_timer timer(co_await asio::this_coro::executor);
            const auto until = std::chrono::steady_clock::now() + kCapsWait;
            while (sinkpad && !gst_pad_has_current_caps(sinkpad) &&
                   std::chrono::steady_clock::now() < until && !i.closed) {
                timer.expires_after(kCapsPoll);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (sinkpad) gst_object_unref(sinkpad);
        }
    }
    co_return Status{};
}

asio::awaitable<Status> PeerConnection::add_ice_candidate(
    std::string candidate, std::optional<std::string> sdp_mid,
    std::optional<std::uint16_t> sdp_mline_index) {
    Impl& i = *impl_;
    if (i.closed) co_return make_error("WebRTC: the peer connection is closed");
    if (auto st = check_ice_candidate(candidate); !st) co_return st;
    if (candidate.empty()) co_return Status{};  // end of the peer's candidates
    // A host name would be looked up in DNS: the candidate is dropped, as the element drops
    // one it cannot use, and the peer's other candidates still connect.
    if (candidate_names_host(candidate)) co_return Status{};
    std::string_view text = candidate;
    if (text.starts_with("a=")) text.remove_prefix(2);
    guint mline = 0;
    if (sdp_mline_index) {
        mline = *sdp_mline_index;
    } else if (sdp_mid) {
        for (std::size_t k = 0; k < i.remote_mids.size(); ++k)
            if (i.remote_mids[k] == sdp_mid) {
                mline = static_cast<guint>(k);
                break;
            }
    }
    if (!i.remote_mids.empty() && mline >= i.remote_mids.size())
        co_return make_error("ICE candidate: unknown m-line");
    g_signal_emit_by_name(i.pc, "add-ice-candidate", mline, std::string(text).c_str());
    co_return Status{};
}

Status PeerConnection::close() { return impl_->close(); }

std::optional<std::chrono::steady_clock::time_point> PeerConnection::last_media_received() const {
    if (!impl_->sh->media_seen.load(std::memory_order_acquire)) return std::nullopt;
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(impl_->sh->last_media.load(std::memory_order_relaxed)));
}

}  // namespace quorvel::call
