// The list rebuild after a real sync page: Alice's device sends through the loopback test
// server, Bob's sync loop pulls, stores and decrypts the page and reports to Bob's window,
// whose lists then show the new conversation and message. Then Bob pins Alice's identity and
// the next rebuild shows the safety code of the two keys.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/views.hpp"
#include "backend/sync/sync_start.hpp"
#include "backend_test_support.hpp"
#include "chat_backend.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/crypto/safety_code.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/multi_device/safety_code.hpp"
#include "quorvel/outbox/outbox.hpp"
#include "quorvel/sync/services.hpp"
#include "quorvel/sync/sync_loop.hpp"
#include "sync_fixture.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using quorvel::sync::testing::Device;
using quorvel::test::pump_until;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

// Passes everything on to the window's sink and ends the loop after its first cycle.
class OneCycle final : public sync::SyncSink {
  public:
    explicit OneCycle(std::unique_ptr<sync::SyncSink> window) : window_(std::move(window)) {}
    bool apply_sync_progress(bool online, std::string status) override {
        window_->apply_sync_progress(online, std::move(status));
        return false;
    }
    void apply_e2ee_ready() override { window_->apply_e2ee_ready(); }
    void apply_e2ee_failure() override { window_->apply_e2ee_failure(); }
    void apply_trust_unavailable() override { window_->apply_trust_unavailable(); }
    void apply_refreshed_session(std::string token) override {
        window_->apply_refreshed_session(std::move(token));
    }
    void apply_sync_status(std::string status) override {
        window_->apply_sync_status(std::move(status));
    }
    void apply_session_token(std::string token) override {
        window_->apply_session_token(std::move(token));
    }
    void notify(std::string, std::string, bool) override {}
    void play_sound(std::string) override {}

  private:
    std::unique_ptr<sync::SyncSink> window_;
};

// One cycle of a device's loop, with the trust step done and the given roster.
void run_one_cycle(const Device& device, outbox::DeliveryRosterFetcher roster,
                   sync::SyncSink& sink) {
    sync::SyncServices services = sync::default_sync_services();
    services.trust_step = [](const sync::SyncInputs&,
                             std::string) -> boost::asio::awaitable<Status> { co_return Status{}; };
    services.fetch_roster = std::move(roster);
    sync::SyncInputs in;
    in.access_token = device.token;
    in.store_path = device.store.path.string();
    in.base_url = device.base_url;
    in.device_id = device.device_id;
    in.e2ee_store_key = device.key;
    in.app_visible = std::make_shared<std::atomic<bool>>(true);
    sync::SyncOptions options;
    options.sync_timeouts = sync::testing::kTestTimeouts;
    options.core_timeouts = sync::testing::kTestTimeouts;
    options.start_realtime = false;
    options.load_session = []() -> Result<api::StoredSession> { return Error("none"); };
    boost::asio::io_context io;
    boost::asio::co_spawn(io, sync::run_sync_loop(in, sink, services, options),
                          [&io](std::exception_ptr e) {
                              io.stop();
                              if (e) std::rethrow_exception(e);
                          });
    io.run();
}

class SilentSink final : public sync::SyncSink {
  public:
    bool apply_sync_progress(bool, std::string status) override {
        statuses.push_back(std::move(status));
        return false;
    }
    void apply_e2ee_ready() override {}
    void apply_e2ee_failure() override {}
    void apply_trust_unavailable() override {}
    void apply_refreshed_session(std::string) override {}
    void apply_sync_status(std::string status) override { statuses.push_back(std::move(status)); }
    void apply_session_token(std::string) override {}
    void notify(std::string, std::string, bool) override {}
    void play_sound(std::string) override {}
    std::vector<std::string> statuses;
};

class RefreshAfterSync : public quorvel::testing::SharedServerSuite {};

TEST_F(RefreshAfterSync, ASyncPageFromTheServerReachesTheLists) {
    auto alice = sync::testing::make_device(server(), "Alice");
    auto bob = sync::testing::make_device(server(), "Bob");
    const auto both = sync::testing::roster_of({alice.get(), bob.get()});
    ASSERT_EQ(setenv("QUORVEL_SERVER_URL", server().base_url().c_str(), 1), 0);

    // Bob's window over Bob's store, with his session.
    ChatBackend window;
    ChatBackendState& state = backend_state_mut(window);
    state.store_path = bob->store.path;
    state.access_token = bob->token;
    state.e2ee_store_key = bob->key;
    set_device_id(window, qstring_from_utf8(bob->device_id.to_string()));
    refresh_views(window);
    ASSERT_EQ(window.conversation_count(), 0);
    const int revision = window.conversation_revision();

    const Uuid conversation = Uuid::new_v4();
    auto queued = outbox::enqueue_v2_delivery(
        alice->device_client(), conversation, Uuid::new_v4(), "text",
        Bytes{'*', '*', 'H', 'i', '*', '*', ',', ' ', 'B', 'o', 'b'},
        {sync::testing::boundary_of(*bob)}, {bob->delivery_device()}, now_unix_ms());
    ASSERT_TRUE(queued) << queued.error().full();
    SilentSink alice_sink;
    run_one_cycle(*alice, both, alice_sink);
    ASSERT_EQ(alice_sink.statuses,
              (std::vector<std::string>{"E2EE sync: отправлено 1, получено 0, расшифровано 0"}));

    // Bob's loop runs on its own thread and reports through the window's hand-back.
    std::thread loop([&, handle = clone_qt_thread_handle(window)] {
        OneCycle sink(make_backend_sync_sink(handle));
        run_one_cycle(*bob, both, sink);
    });
    const QString received = QStringLiteral("E2EE sync: отправлено 0, получено 1, расшифровано 1");
    const bool arrived = pump_until([&] { return window.status() == received; });
    loop.join();
    ASSERT_TRUE(arrived) << window.status().toStdString();

    EXPECT_TRUE(window.online());
    EXPECT_EQ(window.conversation_revision(), revision + 1);
    ASSERT_EQ(window.conversation_count(), 1);
    EXPECT_EQ(window.conversation_id_at(0), qstring_from_utf8(conversation.to_string()));
    EXPECT_EQ(window.conversation_preview_at(0), QStringLiteral("**Hi**, Bob"));
    EXPECT_EQ(window.conversation_unread_at(0), 1);
    EXPECT_EQ(state.selected_conversation, conversation);
    ASSERT_EQ(window.message_count(), 1);
    EXPECT_EQ(window.message_at(0), QStringLiteral("**Hi**, Bob"));
    EXPECT_FALSE(window.message_is_own(0));
    EXPECT_FALSE(window.has_older_messages());
    EXPECT_EQ(window.selected_peer_id(), qstring_from_utf8(alice->device_id.to_string()));
    // Nothing has pinned Alice's identity on Bob's device yet: no safety code.
    EXPECT_EQ(window.safety_code(), QString());
    // The rows' Markdown arrives from the render thread.
    ASSERT_TRUE(pump_until([&] { return state.markdown_html_cache.size() == 1; }));

    // Pinned, the rebuild shows the code of the two signing keys, the same on both sides.
    const auto pin = [](const Device& on, const Device& peer) {
        auto peer_identity =
            crypto_state::load_e2ee_identity(peer.store, crypto::PickleKey(peer.key));
        ASSERT_TRUE(peer_identity) << peer_identity.error().full();
        auto pinned = crypto_state::run_crypto_transaction<bool>(
            on.store, crypto::PickleKey(on.key),
            [&](crypto::E2eeIdentity& identity) -> Result<bool> {
                identity.peer_pins[peer.device_id] = peer_identity->public_bundle;
                return true;
            });
        ASSERT_TRUE(pinned) << pinned.error().full();
    };
    pin(*bob, *alice);
    pin(*alice, *bob);
    refresh_views(window);
    auto bob_identity = crypto_state::load_e2ee_identity(bob->store, crypto::PickleKey(bob->key));
    auto alice_identity =
        crypto_state::load_e2ee_identity(alice->store, crypto::PickleKey(alice->key));
    ASSERT_TRUE(bob_identity && alice_identity);
    const std::string expected = crypto::safety_code_of(bob_identity->public_bundle.ed25519,
                                                        alice_identity->public_bundle.ed25519);
    EXPECT_EQ(window.safety_code(), qstring_from_utf8(expected));
    auto seen_by_alice =
        multi_device::load_peer_safety_code(alice->device_client(), bob->device_id);
    ASSERT_TRUE(seen_by_alice) << seen_by_alice.error().full();
    EXPECT_EQ(*seen_by_alice, expected);

    // A rebuild reuses the code it worked out only while its inputs stay the same: a pin
    // that changes gives the new code at the next rebuild, and a store key that cannot open
    // the identity gives none.
    auto other = crypto::create_device_identity(alice->device_id);
    ASSERT_TRUE(other) << other.error().full();
    auto repinned = crypto_state::run_crypto_transaction<bool>(
        bob->store, crypto::PickleKey(bob->key),
        [&](crypto::E2eeIdentity& identity) -> Result<bool> {
            identity.peer_pins[alice->device_id] = other->public_bundle;
            return true;
        });
    ASSERT_TRUE(repinned) << repinned.error().full();
    refresh_views(window);
    const std::string changed =
        crypto::safety_code_of(bob_identity->public_bundle.ed25519, other->public_bundle.ed25519);
    ASSERT_NE(changed, expected);
    EXPECT_EQ(window.safety_code(), qstring_from_utf8(changed));
    const auto right_key = *state.e2ee_store_key;
    (*state.e2ee_store_key)[0] ^= 1;
    refresh_views(window);
    EXPECT_EQ(window.safety_code(), QString());
    state.e2ee_store_key = right_key;
    refresh_views(window);
    EXPECT_EQ(window.safety_code(), qstring_from_utf8(changed));

    // Without the session or the store key there is no code.
    state.access_token.reset();
    refresh_views(window);
    EXPECT_EQ(window.safety_code(), QString());
}

}  // namespace
