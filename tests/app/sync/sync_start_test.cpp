// Starting the sync loop from the window and applying what the loop posts back: the
// refusals of start_sync, the closures with their effects in order (and nothing when a
// value does not change), restarts, and a real loop against the loopback test server
// with the secret store of a private keyring.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/account/account.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/core/worker.hpp"
#include "backend/reading/views.hpp"
#include "backend/sending/sending.hpp"
#include "backend/sync/sync.hpp"
#include "backend/sync/sync_start.hpp"
#include "chat_backend.hpp"
#include "own_cycle.hpp"
#include "qt_test_app.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/api/server_config.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/base/datetime.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/outbox/outbox.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/handed_over.hpp"
#include "quorvel/store/trust.hpp"
#include "quorvel/sync/services.hpp"
#include "quorvel/sync/sync_loop.hpp"
#include "run_async.hpp"
#include "server_suite.hpp"
#include "sync_fixture.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using namespace std::chrono_literals;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

QString q(std::string_view text) { return qstring_from_utf8(text); }

// Runs the GUI thread's events until `done` holds; false if it did not within `limit`
// (a guard against a hang, not a speed check).
template <class Pred>
bool pump_until(Pred done, std::chrono::seconds limit = 60s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

const std::array<std::uint8_t, 32> kKey = [] {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
}();
const char* const kDeviceId = "5f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c5";

// A backend with everything a loop needs; no loop running.
std::unique_ptr<ChatBackend> ready_backend() {
    auto backend = std::make_unique<ChatBackend>();
    ChatBackendState& state = backend_state_mut(*backend);
    state.access_token = "at-old";
    state.store_path = "/srv/quorvel/client.sqlite3";
    state.e2ee_store_key = kKey;
    set_device_id(*backend, QString::fromLatin1(kDeviceId));
    set_status(*backend, QStringLiteral("Сессия восстановлена · E2EE запускается"));
    return backend;
}

// Every property change signal of the object, counted.
class AllChanges {
  public:
    explicit AllChanges(const ChatBackend& backend) {
        const QMetaObject* meta = backend.metaObject();
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            spies_.push_back(
                std::make_unique<QSignalSpy>(&backend, meta->property(i).notifySignal()));
        }
    }
    int count() const {
        int total = 0;
        for (const auto& spy : spies_) total += static_cast<int>(spy->count());
        return total;
    }

  private:
    std::vector<std::unique_ptr<QSignalSpy>> spies_;
};

// Replaces the worker start and the list rebuild with recorders for one test.
class SyncHooksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = sync_hooks();
        sync_hooks().start_worker = [this](SyncWorkerInputs inputs) -> Status {
            started.push_back(std::move(inputs));
            return {};
        };
        sync_hooks().refresh_views = [this](ChatBackend&) { log.push_back("refresh_views"); };
    }
    void TearDown() override { sync_hooks() = saved_; }

    // Logs the changes of the four properties the closures touch, in order, with values.
    void watch(ChatBackend& b) {
        QObject::connect(&b, &ChatBackend::onlineChanged, [this, &b] {
            log.push_back(std::string("online=") + (b.online() ? "true" : "false"));
        });
        QObject::connect(&b, &ChatBackend::statusChanged,
                         [this, &b] { log.push_back("status=" + b.status().toStdString()); });
        QObject::connect(&b, &ChatBackend::e2ee_readyChanged, [this, &b] {
            log.push_back(std::string("e2ee_ready=") + (b.e2ee_ready() ? "true" : "false"));
        });
        QObject::connect(&b, &ChatBackend::device_trust_stateChanged, [this, &b] {
            log.push_back("device_trust_state=" + b.device_trust_state().toStdString());
        });
    }

    std::vector<SyncWorkerInputs> started;
    std::vector<std::string> log;

  private:
    SyncHooks saved_;
};

using StartSyncTest = SyncHooksTest;

TEST_F(StartSyncTest, MissingStateRefusesAndChangesNothingElse) {
    struct Case {
        const char* name;
        std::function<void(ChatBackend&)> take_away;
        bool status_changes;  // to the missing-store-key text
    };
    const Case cases[] = {
        {"already started", [](ChatBackend& b) { backend_state_mut(b).sync_started = true; },
         false},
        {"no access token", [](ChatBackend& b) { backend_state_mut(b).access_token.reset(); },
         false},
        {"no local database", [](ChatBackend& b) { backend_state_mut(b).store_path.reset(); },
         false},
        {"no E2EE store key", [](ChatBackend& b) { backend_state_mut(b).e2ee_store_key.reset(); },
         true},
        {"empty device id", [](ChatBackend& b) { set_device_id(b, QString()); }, false},
        {"device id not a UUID",
         [](ChatBackend& b) { set_device_id(b, QStringLiteral("5f0c1d2e-3a4b-4c5d-8e6f")); },
         false},
        // Checked in order: a missing token wins over a missing key, so no status.
        {"no token and no key",
         [](ChatBackend& b) {
             backend_state_mut(b).access_token.reset();
             backend_state_mut(b).e2ee_store_key.reset();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = ready_backend();
        c.take_away(*backend);
        const bool was_started = backend_state(*backend).sync_started;
        const QString status_before = backend->status();
        AllChanges changes(*backend);

        start_sync(*backend);

        EXPECT_TRUE(started.empty());
        EXPECT_EQ(backend_state(*backend).sync_started, was_started);
        if (c.status_changes) {
            EXPECT_EQ(backend->status(), QStringLiteral("Хранилище E2EE недоступно"));
            EXPECT_EQ(changes.count(), 1);
        } else {
            EXPECT_EQ(backend->status(), status_before);
            EXPECT_EQ(changes.count(), 0);
        }
    }
}

TEST_F(StartSyncTest, HandsTheLoopCopiesOfItsInputsOnce) {
    auto backend = ready_backend();
    const SharedFlag visibility = backend_state(*backend).visibility_flag;
    const long references_before = visibility.use_count();
    AllChanges changes(*backend);

    backend->start_sync();
    backend->start_sync();  // a loop runs: nothing, not even a status

    ASSERT_EQ(started.size(), 1u);
    const SyncWorkerInputs& in = started[0];
    EXPECT_EQ(in.access_token, "at-old");
    EXPECT_EQ(in.store_path, std::filesystem::path("/srv/quorvel/client.sqlite3"));
    EXPECT_EQ(in.device_id.to_string(), kDeviceId);
    EXPECT_EQ(in.e2ee_store_key, kKey);
    EXPECT_EQ(in.app_visible, visibility);  // the same flag, its own reference
    EXPECT_EQ(visibility.use_count(), references_before + 1);
    ASSERT_TRUE(in.hand_back);
    EXPECT_EQ(in.hand_back->object, backend.get());
    EXPECT_TRUE(backend_state(*backend).sync_started);
    EXPECT_EQ(changes.count(), 0);

    // The window's later visibility reaches the running loop through that reference.
    backend->set_app_visible(false);
    EXPECT_FALSE(in.app_visible->load());
}

TEST_F(StartSyncTest, RefusalForAMissingKeyIsTriedAfreshLater) {
    auto backend = ready_backend();
    backend_state_mut(*backend).e2ee_store_key.reset();
    start_sync(*backend);
    EXPECT_TRUE(started.empty());
    EXPECT_FALSE(backend_state(*backend).sync_started);

    backend_state_mut(*backend).e2ee_store_key = kKey;
    start_sync(*backend);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].e2ee_store_key, kKey);
}

TEST_F(StartSyncTest, ThreadThatCannotStartShowsItsTextAndAllowsAnotherTry) {
    sync_hooks().start_worker = [](SyncWorkerInputs) -> Status {
        return make_error(std::string(kWorkerSpawnFailedText));
    };
    auto backend = ready_backend();
    set_online(*backend, true);
    start_sync(*backend);
    EXPECT_FALSE(backend_state(*backend).sync_started);
    EXPECT_FALSE(backend->online());
    EXPECT_EQ(backend->status(), q(kWorkerSpawnFailedText));
}

using SyncClosuresTest = SyncHooksTest;

// Each result posted by a loop from its own thread, applied on the GUI thread; then one
// more start_sync shows whether sync may start again.
TEST_F(SyncClosuresTest, EachResultAppliesItsEffectsInOrder) {
    struct Case {
        const char* name;
        std::function<void(ChatBackend&)> before;  // beyond a running loop
        std::function<void(sync::SyncSink&)> post;
        std::vector<std::string> effects;
        bool sync_started_after;
        std::vector<std::string> loops_started;  // tokens, including the extra start_sync
        std::string access_token_after = "at-old";
    };
    const std::string idle = "E2EE-синхронизация активна";
    const std::string offline = "Офлайн · ciphertext остаётся в outbox";
    const std::string counts = "E2EE sync: отправлено 2, получено 3, расшифровано 3";
    const auto online_idle = [idle](ChatBackend& b) {
        set_online(b, true);
        set_status(b, q(idle));
    };
    const Case cases[] = {
        {"progress",
         {},
         [&](sync::SyncSink& s) { EXPECT_TRUE(s.apply_sync_progress(true, counts)); },
         {"online=true", "status=" + counts, "refresh_views"},
         true,
         {}},
        {"progress going offline",
         online_idle,
         [&](sync::SyncSink& s) { s.apply_sync_progress(false, offline); },
         {"online=false", "status=" + offline, "refresh_views"},
         true,
         {}},
        {"progress with the same values still rebuilds the lists",
         online_idle,
         [&](sync::SyncSink& s) { s.apply_sync_progress(true, idle); },
         {"refresh_views"},
         true,
         {}},
        {"e2ee ready",
         {},
         [](sync::SyncSink& s) { s.apply_e2ee_ready(); },
         {"e2ee_ready=true", "status=E2EE активировано"},
         true,
         {}},
        {"e2ee failure leaves sync stopped",
         [](ChatBackend& b) { set_e2ee_ready(b, true); },
         [](sync::SyncSink& s) { s.apply_e2ee_failure(); },
         {"e2ee_ready=false", "status=Не удалось инициализировать E2EE"},
         true,
         {}},
        {"trust unavailable keeps the status",
         online_idle,
         [](sync::SyncSink& s) { s.apply_trust_unavailable(); },
         {"device_trust_state=unavailable", "online=false"},
         true,
         {}},
        {"sync status ends the loop",
         online_idle,
         [](sync::SyncSink& s) { s.apply_sync_status("Сессия истекла, войдите снова"); },
         {"online=false", "status=Сессия истекла, войдите снова"},
         false,
         {"at-old"}},
        {"refreshed session restarts exactly one loop",
         {},
         [](sync::SyncSink& s) { s.apply_refreshed_session("at-new"); },
         {},
         true,
         {"at-new"},
         "at-new"},
        {"a session nobody could place yet keeps the loop and says why",
         online_idle,
         [](sync::SyncSink& s) { EXPECT_TRUE(s.apply_session_unchecked()); },
         {"online=false", "status=" + std::string(sync::kStatusSessionUnchecked), "refresh_views"},
         true,
         {}},
        {"token of a refresh before the first cycle",
         {},
         [](sync::SyncSink& s) { s.apply_session_token("at-early"); },
         {},
         true,
         {},
         "at-early"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        started.clear();
        log.clear();
        auto backend = ready_backend();
        backend_state_mut(*backend).sync_started = true;  // the loop that posts
        if (c.before) c.before(*backend);
        watch(*backend);

        QtThreadHandle handle = clone_qt_thread_handle(*backend);
        bool delivered = false;
        std::thread loop([&] {
            auto sink = make_backend_sync_sink(handle);
            c.post(*sink);
            // Runs after the result: closures of one thread keep their order.
            queue_on_qt_thread(handle, [&delivered](ChatBackend&) { delivered = true; });
        });
        loop.join();
        EXPECT_TRUE(log.empty()) << "applied before the GUI thread ran its events";
        ASSERT_TRUE(pump_until([&] { return delivered; }));

        EXPECT_EQ(log, c.effects);
        EXPECT_EQ(backend_state(*backend).sync_started, c.sync_started_after);
        EXPECT_EQ(backend_state(*backend).access_token, c.access_token_after);
        start_sync(*backend);
        std::vector<std::string> tokens;
        for (const auto& in : started) tokens.push_back(in.access_token);
        EXPECT_EQ(tokens, c.loops_started);
        for (const auto& in : started) {
            EXPECT_EQ(in.device_id.to_string(), kDeviceId);
            EXPECT_EQ(in.e2ee_store_key, kKey);
        }
    }
}

TEST_F(SyncClosuresTest, ResultsForAClosedWindowAreDroppedAndEndTheLoop) {
    auto backend = ready_backend();
    QtThreadHandle handle = clone_qt_thread_handle(*backend);
    auto sink = make_backend_sync_sink(handle);
    bool alive_answer = false;
    std::thread([&] { alive_answer = sink->apply_sync_progress(true, "a"); }).join();
    EXPECT_TRUE(alive_answer);

    backend.reset();
    bool gone_answer = true;
    std::thread([&] {
        gone_answer = sink->apply_sync_progress(true, "b");
        sink->apply_refreshed_session("at-new");  // dropped: no new loop
        sink->apply_sync_status("x");
    }).join();
    EXPECT_FALSE(gone_answer);
    QCoreApplication::processEvents();
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(log.empty());
    sink.reset();
    EXPECT_EQ(handle.use_count(), 1);
}

// With no file descriptors left the worker cannot build its runtime; the window learns it
// and sync may be started again. Runs in a child process, which exits 0 when it holds.
[[noreturn]] void start_sync_without_descriptors() {
    auto backend = ready_backend();
    set_online(*backend, true);
    const rlimit limit{3, 3};  // descriptors 0-2 are taken: every new one fails
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(90);
    start_sync(*backend);
    const bool ended = pump_until([&] { return !backend_state(*backend).sync_started; });
    const bool right = ended && !backend->online() && backend->status() == q(kRuntimeFailedText);
    std::_Exit(right ? 0 : 1);
}

TEST(SyncWorkerDeathTest, RuntimeThatCannotBeBuiltEndsWithAStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_sync_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

// A real loop, started through the window's object, against the loopback server; the
// session lives in the private keyring of this test run.
class SyncStartServer : public quorvel::testing::SharedServerSuite {
  protected:
    void TearDown() override {
        server().control("release_held");
        server().control("clear_injections");
        // Each loop ends at its next report once its window is gone.
        for (auto& loop : loops_) loop.join();
        if (saved_hooks_) sync_hooks() = *saved_hooks_;
    }

    // Loops started through the window's object run as the program runs them (the real sink
    // and services) but wait only a moment between cycles, so a check the server could not
    // answer is soon asked again.
    void quick_cycles() {
        saved_hooks_ = sync_hooks();
        sync_hooks().start_worker = [this](SyncWorkerInputs in) -> Status {
            loops_.emplace_back([in = std::move(in)]() mutable {
                const auto sink = make_backend_sync_sink(in.hand_back);
                sync::SyncInputs loop;
                loop.access_token = in.access_token;
                loop.store_path = in.store_path.string();
                loop.base_url = *api::configured_server_base_url();
                loop.device_id = in.device_id;
                loop.e2ee_store_key = in.e2ee_store_key;
                loop.app_visible = in.app_visible;
                sync::SyncOptions options;
                options.cycle_wait = 100ms;
                options.start_realtime = false;
                boost::asio::io_context io;
                boost::asio::co_spawn(
                    io, sync::run_sync_loop(loop, *sink, sync::default_sync_services(), options),
                    [](std::exception_ptr e) {
                        if (e) std::rethrow_exception(e);
                    });
                io.run();
            });
            return {};
        };
    }

    // Alice and Bob as finished starts leave them, and their direct chat, created by Alice on
    // the server and stored on her device.
    void alice_and_bob() {
        ASSERT_EQ(setenv("QUORVEL_SERVER_URL", server().base_url().c_str(), 1), 0);
        alice_ = sync::testing::make_device(server(), "Alice", false);
        bob_ = sync::testing::make_device(server(), "Bob", false);
        for (const auto* device : {alice_.get(), bob_.get()}) {
            ASSERT_EQ(sync::testing::own_sync_cycle(*device),
                      (std::vector<std::string>{"E2EE-синхронизация активна"}));
        }
        records::CreateConversationRequest request;
        request.kind = records::ConversationKind::direct;
        request.member_device_ids = {bob_->device_id};
        auto created = quorvel::testing::run_async(api::create_conversation(
            *api::open_server_session(server().base_url(), alice_->token), request));
        ASSERT_TRUE(created) << created.error().full();
        conversation_ = created->conversation.id;
        ASSERT_TRUE(
            store::save_conversation(alice_->store, created->conversation, "Боб", bob_->device_id));
    }

    // Queues a text for Bob in Alice's outbox, as a send does before its flush.
    void queue_for_bob(const std::string& text) {
        outbox::OutgoingContent content{conversation_, Uuid::new_v4(), "text",
                                        Bytes(text.begin(), text.end()), now_unix_ms()};
        auto queued = quorvel::testing::run_async(
            sync::select_peer_devices(alice_->device_client(), content, bob_->device_id));
        ASSERT_TRUE(queued) << queued.error().full();
    }

    // A window over Alice's store with the given session stored, as start-up leaves it.
    std::unique_ptr<ChatBackend> window_with_session(const std::string& token,
                                                     const std::string& refresh_token) {
        api::StoredSession session;
        session.version = 1;
        session.access_token = token;
        session.refresh_token = refresh_token;
        session.access_expires_at = "2999-01-01T00:00:00Z";
        session.refresh_expires_at = "2999-01-01T00:00:00Z";
        EXPECT_TRUE(api::save_stored_session(session));
        auto backend = std::make_unique<ChatBackend>();
        ChatBackendState& state = backend_state_mut(*backend);
        state.access_token = token;
        state.store_path = alice_->store.path;
        state.e2ee_store_key = alice_->key;
        set_device_id(*backend, QString::fromStdString(alice_->device_id.to_string()));
        state.selected_conversation = conversation_;
        refresh_views(*backend);
        return backend;
    }

    // The texts of the conversation as Bob's store shows them, oldest first.
    std::vector<std::string> bobs_texts() {
        auto page = store::load_message_window(bob_->store, conversation_, bob_->device_id, 50);
        std::vector<std::string> texts;
        if (page) {
            for (const auto& row : page->rows) texts.push_back(row.text);
        }
        return texts;
    }

    std::unique_ptr<sync::testing::Device> alice_;
    std::unique_ptr<sync::testing::Device> bob_;
    Uuid conversation_;

  private:
    std::optional<SyncHooks> saved_hooks_;
    std::vector<std::thread> loops_;
};

TEST_F(SyncStartServer, LoopReportsE2eeThenItsFirstCycleAndEndsWithTheWindow) {
    // A first device: an account, no identity yet.
    auto device = sync::testing::make_device(server(), "Alice", false);
    ASSERT_EQ(setenv("QUORVEL_SERVER_URL", server().base_url().c_str(), 1), 0);
    // Expiring within the loop's margin: refreshed before the trust step.
    api::StoredSession session;
    session.version = 1;
    session.access_token = device->token;
    session.refresh_token = device->refresh_token;
    session.access_expires_at = format_rfc3339(DateTime::from_unix_ms(now_unix_ms() + 20'000));
    ASSERT_TRUE(api::save_stored_session(session));

    auto backend = std::make_unique<ChatBackend>();
    ChatBackendState& state = backend_state_mut(*backend);
    state.access_token = device->token;
    state.store_path = device->store.path;
    state.e2ee_store_key = device->key;
    set_device_id(*backend, QString::fromStdString(device->device_id.to_string()));
    const QString trust_before = backend->device_trust_state();
    std::vector<std::string> statuses;
    QObject::connect(backend.get(), &ChatBackend::statusChanged,
                     [&] { statuses.push_back(backend->status().toStdString()); });

    backend->start_sync();
    ASSERT_TRUE(state.sync_started);
    ASSERT_TRUE(pump_until([&] { return backend->online(); }))
        << (statuses.empty() ? "no status" : statuses.back());

    EXPECT_EQ(statuses,
              (std::vector<std::string>{"E2EE активировано", "E2EE-синхронизация активна"}));
    EXPECT_TRUE(backend->e2ee_ready());
    EXPECT_EQ(backend->device_trust_state(), trust_before);
    EXPECT_TRUE(state.sync_started);
    // The loop's early refresh reached the window: its token is the stored new one.
    auto stored = api::load_stored_session();
    ASSERT_TRUE(stored) << stored.error().full();
    EXPECT_NE(stored->access_token, device->token);
    EXPECT_EQ(state.access_token, stored->access_token);
    EXPECT_EQ(server().requests("/v2/sessions/refresh").size(), 1u);
    // The loop's trust step pinned the account's new chain.
    auto pinned = store::load_trust_checkpoint(device->store);
    ASSERT_TRUE(pinned && *pinned);

    // Closing the window: the loop's next cycle finds it gone and the worker ends,
    // releasing its hand-back handle.
    QtThreadHandle handle = clone_qt_thread_handle(*backend);
    const std::string id = device->device_id.to_string();
    ASSERT_TRUE(pump_until([&] {
        return server().control("ws_count", {{"device_id", id}}).at("count").as_int64() > 0;
    }));
    backend.reset();
    server().control("push_ws", {{"device_id", id}});
    EXPECT_TRUE(pump_until([&] { return handle.use_count() == 1; }));
}

// Another activation of this user (another data directory, the same Secret Service) replaced
// the stored session with its device's. The loop of this device, whose trust is pinned and
// whose keys are published, finds the session is not this device's: it stops before it
// syncs anything and says so, the window is not online even when the server answers, and a
// send is refused at once with its text kept and nothing asked of the server.
TEST_F(SyncStartServer, AnotherDevicesStoredSessionStopsTheLoopAndKeepsWhatIsTyped) {
    auto device = sync::testing::make_device(server(), "Alice", false);
    ASSERT_EQ(sync::testing::own_sync_cycle(*device),
              (std::vector<std::string>{"E2EE-синхронизация активна"}));
    auto peer = sync::testing::make_device(server(), "Bob", false);
    auto elsewhere = sync::testing::make_device(server(), "Alice, другой каталог", false);
    ASSERT_EQ(setenv("QUORVEL_SERVER_URL", server().base_url().c_str(), 1), 0);
    api::StoredSession session;
    session.version = 1;
    session.access_token = elsewhere->token;
    session.refresh_token = elsewhere->refresh_token;
    session.access_expires_at = "2999-01-01T00:00:00Z";
    session.refresh_expires_at = "2999-01-01T00:00:00Z";
    ASSERT_TRUE(api::save_stored_session(session));

    // As start-up leaves it: this device's account and store, the stored session's token.
    auto backend = std::make_unique<ChatBackend>();
    ChatBackendState& state = backend_state_mut(*backend);
    state.access_token = elsewhere->token;
    state.store_path = device->store.path;
    state.e2ee_store_key = device->key;
    set_device_id(*backend, QString::fromStdString(device->device_id.to_string()));
    const Uuid conversation = Uuid::new_v4();
    ASSERT_TRUE(store::save_conversation(device->store,
                                         {conversation,
                                          records::ConversationKind::direct,
                                          {device->device_id, peer->device_id},
                                          DateTime{}},
                                         "Боб", peer->device_id));
    state.selected_conversation = conversation;
    const QString elsewhere_text = q(sync::kStatusSessionElsewhere);

    server().control("clear_requests");
    backend->start_sync();
    ASSERT_TRUE(pump_until([&] { return backend->status() == elsewhere_text; }))
        << backend->status().toStdString();
    EXPECT_FALSE(backend->online());
    EXPECT_FALSE(backend->busy());
    EXPECT_FALSE(state.sync_started);
    EXPECT_EQ(server().requests("/v2/sync").size(), 0u);
    EXPECT_EQ(server().requests("/v2/events").size(), 0u);

    set_status(*backend, q("before"));
    backend->check_server();
    ASSERT_TRUE(pump_until([&] { return backend->status() != q("before"); }));
    EXPECT_EQ(backend->status(), elsewhere_text);
    EXPECT_FALSE(backend->online());

    server().control("clear_requests");
    // What is typed now is kept in its conversation and waits, saying why; it is not handed
    // back (a closed window would lose it from the composer) and nothing goes out.
    backend->send_message(q("Сообщение, которое нельзя потерять"));
    EXPECT_FALSE(backend->busy());
    EXPECT_EQ(backend->status(), elsewhere_text);
    EXPECT_EQ(backend->take_returned_message(), QString());
    ASSERT_EQ(backend->message_count(), 1);
    EXPECT_EQ(backend->message_at(0), q("Сообщение, которое нельзя потерять"));
    EXPECT_TRUE(backend->message_is_pending(0));
    EXPECT_TRUE(backend->message_waits_for_session(0));
    auto kept = store::settle_handed_over(device->store);
    ASSERT_TRUE(kept) << kept.error().full();
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front().typed, "Сообщение, которое нельзя потерять");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server().control("requests").at("requests").as_array().size(), 0u);
}

// The server cannot say whose session the stored one is (one 500): until it can, the loop
// sends, pulls and acknowledges nothing with it, and the window says why it waits, also after
// a server check that answers. A message sent meanwhile is stored and waits with the reason
// as its result; once the server names Alice's device, the loop sends what waited, in order.
TEST_F(SyncStartServer, NothingGoesOutWithASessionNobodyHasPlacedYet) {
    alice_and_bob();
    queue_for_bob("в очереди с прошлого раза");
    // A session of Alice's device that this process has never seen checked.
    api::StoredSession current;
    current.version = 1;
    current.access_token = alice_->token;
    current.refresh_token = alice_->refresh_token;
    ASSERT_TRUE(api::save_stored_session(current));
    auto fresh =
        quorvel::testing::run_async(api::refresh_device_session(current, server().base_url()));
    ASSERT_TRUE(fresh) << fresh.error().full();
    auto backend = window_with_session(fresh->access_token, fresh->refresh_token);
    const QString unchecked = q(sync::kStatusSessionUnchecked);

    server().control("clear_requests");
    server().control("inject", {{"path", "/v2/account/devices"}, {"status", 500}, {"body", "{}"}});
    server().control("inject", {{"path", "/v2/account/devices"}, {"hold", true}});
    quick_cycles();
    backend->start_sync();
    ASSERT_TRUE(pump_until([&] { return backend->status() == unchecked; }))
        << backend->status().toStdString();
    EXPECT_FALSE(backend->online());
    set_status(*backend, q("before"));
    backend->check_server();
    ASSERT_TRUE(pump_until([&] { return backend->status() != q("before"); }));
    EXPECT_EQ(backend->status(), unchecked);
    EXPECT_FALSE(backend->online());

    // The loop asks again, and that answer is held back while Alice writes.
    ASSERT_TRUE(pump_until([&] { return server().control("held").at("count").as_int64() == 1; }));
    backend->send_message(q("написано, пока никто не знал"));
    ASSERT_TRUE(pump_until([&] { return !backend->busy(); }));
    EXPECT_EQ(backend->status(), unchecked) << backend->status().toStdString();
    EXPECT_EQ(backend->take_returned_message(), QString());
    ASSERT_EQ(backend->message_count(), 2);
    EXPECT_TRUE(backend->message_is_pending(0));
    EXPECT_TRUE(backend->message_is_pending(1));
    EXPECT_TRUE(server().requests("/v2/events").empty());
    EXPECT_TRUE(server().requests("/v2/sync").empty());
    EXPECT_TRUE(server().requests("/v2/sync/ack").empty());

    server().control("release_held");
    ASSERT_TRUE(pump_until([&] {
        return backend->status().startsWith(q("E2EE sync: отправлено 2, "));
    })) << backend->status().toStdString();
    EXPECT_TRUE(backend->online());
    EXPECT_FALSE(backend->message_is_pending(0));
    EXPECT_FALSE(backend->message_is_pending(1));
    ASSERT_EQ(sync::testing::own_sync_cycle(*bob_),
              (std::vector<std::string>{"E2EE sync: отправлено 0, получено 2, расшифровано 2"}));
    EXPECT_EQ(bobs_texts(), (std::vector<std::string>{"в очереди с прошлого раза",
                                                      "написано, пока никто не знал"}));
    backend.reset();
}

// What Alice queued before another activation of her account replaced the stored session
// stays queued when the server, after one failure, names the other device: nothing goes out
// as that device, nothing of its stream comes in, and the rows say why they wait.
TEST_F(SyncStartServer, WhatWasQueuedBeforeAnotherDeviceTookTheSessionWaitsAndSaysWhy) {
    alice_and_bob();
    queue_for_bob("до смены сессии");
    auto elsewhere = sync::testing::make_device(server(), "Alice, другой каталог", false);
    auto backend = window_with_session(elsewhere->token, elsewhere->refresh_token);
    ASSERT_EQ(backend->message_count(), 1);
    EXPECT_FALSE(backend->message_waits_for_session(0));

    server().control("clear_requests");
    server().control("inject", {{"path", "/v2/account/devices"}, {"status", 500}, {"body", "{}"}});
    quick_cycles();
    backend->start_sync();
    const QString elsewhere_text = q(sync::kStatusSessionElsewhere);
    ASSERT_TRUE(pump_until([&] { return backend->status() == elsewhere_text; }))
        << backend->status().toStdString();
    EXPECT_FALSE(backend->online());
    ASSERT_EQ(backend->message_count(), 1);
    EXPECT_TRUE(backend->message_is_pending(0));
    EXPECT_TRUE(backend->message_waits_for_session(0));
    EXPECT_EQ(server().requests("/v2/account/devices").size(), 2u);
    EXPECT_TRUE(server().requests("/v2/events").empty());
    EXPECT_TRUE(server().requests("/v2/sync").empty());
    EXPECT_TRUE(server().requests("/v2/sync/ack").empty());
    backend.reset();
}

}  // namespace
