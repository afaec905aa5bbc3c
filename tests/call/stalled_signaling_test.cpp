// A signaling websocket whose upgrade the server takes and never answers: the session must
// not hang. Hanging up ends it quietly; left alone it ends on its connect time-out with a
// signaling error that the user sees as a network failure.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "alsa_home.hpp"
#include "call/call_session.hpp"
#include "call/call_state.hpp"
#include "quorvel/crypto/call_frame.hpp"
#include "server_suite.hpp"

namespace quorvel::call {
namespace {

using namespace std::chrono_literals;

class StalledSignaling : public quorvel::testing::SharedServerSuite {
  protected:
    void SetUp() override {
        server().control("call_ice_config");
        auto a = server().control("seed_session");
        auto b = server().control("seed_session");
        own_ = *Uuid::parse(std::string(a.at("device_id").as_string()));
        token_ = std::string(a.at("access_token").as_string());
        peer_ = *Uuid::parse(std::string(b.at("device_id").as_string()));
        secret_ = *crypto::new_call_secret(Uuid::new_v4());
    }
    void TearDown() override {
        server().control("clear_injections");
        server().control("release_stalled");
    }

    // Runs the worker on its own thread; the result once it has returned.
    void start(PeerRole role, CallSessionOptions options) {
        worker_ = std::thread([=, this] {
            result_ = run_call_worker(token_, secret_, server().base_url(), flags_, own_, peer_,
                                      role, options);
            done_ = true;
        });
    }
    Status finish() {
        worker_.join();
        return result_.value_or(Status(Error("no result")));
    }
    // The server takes the next websocket upgrade and never answers it.
    void stall_upgrade() {
        server().control("clear_requests");
        server().control("inject", {{"path", std::string(kSignalingPath)}, {"stall", true}});
    }
    bool upgrade_arrived() { return !server().requests(std::string(kSignalingPath)).empty(); }
    bool nothing_relayed() {
        return server().control("call_ws_log").at("relayed").as_array().empty();
    }

    test::AlsaHome home_;  // no sound device: the audio threads stop at once
    Uuid own_, peer_;
    std::string token_;
    crypto::CallSecret secret_;
    CallSessionFlags flags_ = make_call_session_flags(true);
    std::optional<Status> result_;
    std::atomic<bool> done_{false};
    std::thread worker_;
};

bool eventually(const std::function<bool()>& condition) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Hung up while the upgrade hangs: the session returns without an error and sends
// nothing, in either role (the callee never gets to its "ready").
TEST_F(StalledSignaling, HangingUpEndsTheWait) {
    for (const PeerRole role : {PeerRole::caller, PeerRole::callee}) {
        SCOPED_TRACE(role == PeerRole::caller ? "caller" : "callee");
        flags_ = make_call_session_flags(true);
        result_.reset();
        done_ = false;
        stall_upgrade();
        start(role, {});
        ASSERT_TRUE(eventually([&] { return upgrade_arrived(); }));
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(done_);
        flags_.running->store(false);
        const auto result = finish();
        EXPECT_TRUE(result.ok()) << result.error().message();
        EXPECT_TRUE(nothing_relayed());
        EXPECT_FALSE(flags_.connected->load());
    }
}

// Left alone, the connect time-out ends it as a signaling failure, classified as a network
// error, not as a privacy one.
TEST_F(StalledSignaling, TheConnectTimeOutIsANetworkError) {
    CallSessionOptions options;
    options.websocket_connect = 1500ms;
    stall_upgrade();
    start(PeerRole::callee, options);
    const auto result = finish();
    ASSERT_FALSE(result.ok());
    const std::string text = result.error().message();
    EXPECT_EQ(text.rfind(std::string(kSignalingErrorPrefix), 0), 0u) << text;
    EXPECT_TRUE(upgrade_arrived());
    EXPECT_TRUE(nothing_relayed());
    const auto failure = classify_call_failure(text);
    EXPECT_EQ(failure.phase, kPhaseNetworkError) << text;
    EXPECT_EQ(failure.detail, "Соединение прервано. Проверьте сеть и доступность собеседника.");
}

}  // namespace
}  // namespace quorvel::call
