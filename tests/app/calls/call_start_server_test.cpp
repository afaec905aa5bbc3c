// Calls placed and answered from the window: the backends of two accounts in one process over
// the loopback test server, the offer and the control records through the end-to-end
// encrypted outbox and the receivers' sync, and the call sessions through the server's
// signaling relay inside the test's own network namespace (see tests/call/in_netns.sh), with
// the clocked ALSA test device as microphone and speaker.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "alsa_home.hpp"
#include "backend/calls/call_start.hpp"
#include "backend/calls/calls.hpp"
#include "backend/conversations/conversations.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/views.hpp"
#include "backend_test_support.hpp"
#include "call/call_state.hpp"
#include "chat_backend.hpp"
#include "own_cycle.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/outbox/outbox.hpp"
#include "quorvel/sync/services.hpp"
#include "run_async.hpp"
#include "server_window_suite.hpp"
#include "sync_fixture.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using quorvel::sync::testing::Device;
using quorvel::sync::testing::own_sync_cycle;
using quorvel::test::pump_until;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

QString q(std::string_view text) { return qstring_from_utf8(text); }

bool flag_of(const ChatBackend& window, SharedFlag CallFlags::*member) {
    const auto& flags = backend_state(window).call_flags;
    return flags && (*flags.*member)->load();
}

class CallStartTest : public quorvel::testing::ServerWindowSuite {
  protected:
    void SetUp() override {
        ServerWindowSuite::SetUp();
        server().control("call_ice_config");
        home_.emplace();
        home_->use_clock("rate 48000 channels 1 format \"FLOAT_LE\" outfile \"" +
                         home_->path("out.raw").string() + "\" paced true");

        alice_ = ready_device("Alice");
        bob_ = ready_device("Bob");
        caller_ = &window_of(*alice_);
        caller_->create_direct(qstring_from_utf8(bob_->device_id.to_string()), q("Bob"));
        ASSERT_TRUE(wait_status(*caller_, "Прямой чат создан"));
        conversation_ = *backend_state(*caller_).selected_conversation;
        // Bob's device learns the chat, and Alice as its peer, from the first event in it.
        callee_ = &window_of(*bob_);
    }
    void TearDown() override {
        // A call still running ends before the windows go.
        for (ChatBackend* window : {caller_, callee_}) {
            if (window != nullptr && window->call_active()) window->toggle_call();
        }
        for (ChatBackend* window : {caller_, callee_}) {
            if (window != nullptr) (void)pump_until([&] { return !window->call_active(); });
        }
        ServerWindowSuite::TearDown();
        home_.reset();
    }

    // What has reached the device, as its window shows it after a rebuild.
    static void catch_up(const Device& device, ChatBackend& window) {
        own_sync_cycle(device);
        refresh_views(window);
    }

    // Bob's window rings with Alice's offer once it has arrived.
    bool rings() {
        return pump_until([&] {
            catch_up(*bob_, *callee_);
            return callee_->incoming_call() &&
                   backend_state(*callee_).selected_conversation == conversation_;
        });
    }

    // Alice's window follows her call as its 400 ms poll would, with her device's sync.
    bool caller_sees(std::string_view phase) {
        return pump_until([&] {
            catch_up(*alice_, *caller_);
            refresh_call_state(*caller_);
            return caller_->call_phase() == q(phase);
        });
    }

    // How often the device asked for the signaling websocket since the requests were cleared.
    std::size_t signaling_requests(const Device& device) {
        std::size_t count = 0;
        for (const auto& request : server().requests("/v1/ws")) {
            const auto& authorization = request.at("authorization");
            count +=
                authorization.is_string() && authorization.as_string() == "Bearer " + device.token;
        }
        return count;
    }

    // Closes the window, as the application's own closes when the user closes it.
    void close_window(ChatBackend*& window) {
        for (auto& owned : windows_) {
            if (owned.get() == window) owned.reset();
        }
        window = nullptr;
    }

    // Whether Bob's device has stored Alice's hang-up record of the call.
    bool bob_has_the_hang_up_of(const Uuid& call_id) {
        catch_up(*bob_, *callee_);
        for (const auto& row : backend_state(*callee_).unfiltered_messages) {
            if (row.sender_device_id == alice_->device_id && row.content_kind == "call_hangup" &&
                std::string_view(reinterpret_cast<const char*>(row.body.data()), row.body.size())
                        .find(call_id.to_string()) != std::string_view::npos) {
                return true;
            }
        }
        return false;
    }

    static bool ends(ChatBackend& window) {
        return pump_until([&] { return !window.call_active(); });
    }

    static void expect_final(const ChatBackend& window, std::string_view phase,
                             std::string_view detail, std::string_view status) {
        EXPECT_FALSE(window.call_active());
        EXPECT_EQ(window.call_state(), q("Нет активного звонка"));
        EXPECT_EQ(window.call_phase(), q(phase));
        EXPECT_EQ(window.call_detail(), q(detail));
        EXPECT_EQ(window.status(), q(status));
        EXPECT_FALSE(backend_state(window).call_flags);
        EXPECT_FALSE(backend_state(window).active_call_offer);
    }

    // The row of the window that holds the offer of `call_id`.
    static std::optional<std::int32_t> offer_row(const ChatBackend& window, const Uuid& call_id) {
        const auto& rows = backend_state(window).messages;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].content_kind == "call_offer" &&
                std::string_view(reinterpret_cast<const char*>(rows[i].body.data()),
                                 rows[i].body.size())
                        .find(call_id.to_string()) != std::string_view::npos) {
                return static_cast<std::int32_t>(i);
            }
        }
        return std::nullopt;
    }

    std::optional<test::AlsaHome> home_;
    std::unique_ptr<Device> alice_, bob_;
    ChatBackend* caller_ = nullptr;
    ChatBackend* callee_ = nullptr;
    Uuid conversation_;
};

TEST_F(CallStartTest, AnsweredCallConnectsAndEndsOnBothSidesWhoeverHangsUp) {
    for (const bool caller_hangs_up : {false, true}) {
        SCOPED_TRACE(caller_hangs_up ? "the caller hangs up" : "the callee hangs up");
        caller_->toggle_call();
        EXPECT_TRUE(caller_->call_active());
        EXPECT_EQ(caller_->call_state(), q("Вызываем собеседника…"));
        EXPECT_EQ(caller_->call_phase(), q("dialing"));
        EXPECT_EQ(caller_->call_detail(), q("Отправляем защищённое приглашение"));
        EXPECT_EQ(caller_->status(), q("Защищённый звонок · ожидаем собеседника"));
        ASSERT_TRUE(backend_state(*caller_).active_call_offer);
        const Uuid call_id = backend_state(*caller_).active_call_offer->call_id;
        EXPECT_EQ(backend_state(*caller_).active_call_offer->conversation_id, conversation_);
        EXPECT_EQ(backend_state(*caller_).active_call_peer, bob_->device_id);

        ASSERT_TRUE(rings());
        EXPECT_EQ(callee_->call_phase(), q("incoming"));
        const auto row = offer_row(*callee_, call_id);
        ASSERT_TRUE(row);
        EXPECT_EQ(backend_state(*callee_).incoming_call_index, row);

        callee_->answer_incoming_call();
        EXPECT_TRUE(callee_->call_active());
        EXPECT_FALSE(callee_->incoming_call());
        EXPECT_FALSE(backend_state(*callee_).incoming_call_index);
        EXPECT_EQ(callee_->call_state(), q("Соединение установлено"));
        EXPECT_EQ(callee_->call_phase(), q("connected"));
        EXPECT_EQ(callee_->call_detail(), q("Аудиопоток защищён отдельным E2EE-ключом"));
        EXPECT_EQ(callee_->status(), q("Защищённый звонок подключается…"));
        ASSERT_TRUE(backend_state(*callee_).active_call_offer);
        EXPECT_EQ(backend_state(*callee_).active_call_offer->call_id, call_id);
        EXPECT_EQ(backend_state(*callee_).active_call_peer, alice_->device_id);

        // The answer record reaches Alice, and the two sessions hear each other.
        ASSERT_TRUE(caller_sees("connected"));
        ASSERT_TRUE(pump_until([&] {
            return flag_of(*caller_, &CallFlags::peer_speaking) &&
                   flag_of(*callee_, &CallFlags::peer_speaking);
        }));
        EXPECT_TRUE(flag_of(*callee_, &CallFlags::connected));

        const std::int32_t caller_lists = caller_->conversation_revision();
        const std::int32_t callee_lists = callee_->conversation_revision();
        (caller_hangs_up ? caller_ : callee_)->toggle_call();
        ASSERT_TRUE(ends(*caller_));
        ASSERT_TRUE(ends(*callee_));
        for (ChatBackend* window : {caller_, callee_}) {
            expect_final(*window, "ended", "Защищённый аудиоканал закрыт", "Звонок завершён");
        }
        EXPECT_NE(caller_->conversation_revision(), caller_lists);
        EXPECT_EQ(callee_->conversation_revision(), callee_lists);

        // The offer is over for Bob's device: answering its row again starts nothing, even
        // before the window has shown the records that close it.
        callee_->answer_call(*row);
        EXPECT_FALSE(callee_->call_active());
        EXPECT_EQ(callee_->status(), q("Приглашение на звонок уже истекло"));
        catch_up(*bob_, *callee_);
        EXPECT_FALSE(callee_->incoming_call());
    }
}

// Closing the window during a call hangs it up as the hang-up button does: the hang-up record
// reaches the peer's devices, which ends a call that still rings there (only the record can),
// and the session tells the peer's session, which ends a call the two were talking in.
TEST_F(CallStartTest, ClosingTheWindowDuringACallHangsItUp) {
    caller_->toggle_call();
    const Uuid ringing = backend_state(*caller_).active_call_offer->call_id;
    ASSERT_TRUE(rings());
    close_window(caller_);
    ASSERT_TRUE(pump_until([&] { return bob_has_the_hang_up_of(ringing); }));
    EXPECT_FALSE(callee_->incoming_call());

    // Alice opens her window again and calls; Bob answers, and she closes it while they talk.
    caller_ = &window_of(*alice_);
    ASSERT_EQ(backend_state(*caller_).selected_conversation, conversation_);
    caller_->toggle_call();
    const Uuid talking = backend_state(*caller_).active_call_offer->call_id;
    ASSERT_TRUE(rings());
    callee_->answer_incoming_call();
    ASSERT_TRUE(pump_until([&] {
        return flag_of(*caller_, &CallFlags::peer_speaking) &&
               flag_of(*callee_, &CallFlags::peer_speaking);
    }));
    close_window(caller_);
    ASSERT_TRUE(ends(*callee_));
    expect_final(*callee_, "ended", "Защищённый аудиоканал закрыт", "Звонок завершён");
    EXPECT_TRUE(pump_until([&] { return bob_has_the_hang_up_of(talking); }));
}

TEST_F(CallStartTest, RejectedCallShowsDeclinedThenMissed) {
    caller_->toggle_call();
    ASSERT_TRUE(rings());
    callee_->reject_incoming_call();
    EXPECT_EQ(callee_->call_phase(), q("declined"));
    EXPECT_EQ(callee_->status(), q("Звонок отклонён"));
    EXPECT_FALSE(callee_->call_active());

    ASSERT_TRUE(caller_sees("declined"));
    EXPECT_EQ(caller_->call_state(), q("Собеседник отклонил звонок"));
    ASSERT_TRUE(ends(*caller_));
    expect_final(*caller_, "missed", "Собеседник не ответил или недоступен",
                 "Не удалось дозвониться");
}

// The server refuses the delivery roster, so the record cannot be sealed: the call ends as a
// call failure before any session starts.
TEST_F(CallStartTest, DeliveryRefusedBeforeTheSessionShowsTheCallError) {
    const auto refuse_delivery = [&] {
        server().control("inject",
                         {{"path", "/v2/conversations/*"}, {"status", 503}, {"times", 50}});
    };
    const auto expect_call_error = [](const ChatBackend& window) {
        const std::string status = window.status().toStdString();
        const std::string prefix = "Ошибка звонка: ";
        ASSERT_EQ(status.rfind(prefix, 0), 0u) << status;
        const std::string error = status.substr(prefix.size());
        EXPECT_FALSE(error.empty());
        const call::CallFailure failure = call::classify_call_failure(error);
        expect_final(window, failure.phase, failure.detail, status);
    };

    // The offer.
    server().control("clear_requests");
    refuse_delivery();
    caller_->toggle_call();
    EXPECT_EQ(caller_->call_phase(), q("dialing"));
    ASSERT_TRUE(ends(*caller_));
    expect_call_error(*caller_);
    server().control("clear_injections");
    catch_up(*bob_, *callee_);
    EXPECT_FALSE(callee_->incoming_call());
    EXPECT_EQ(callee_->message_count(), 0);
    EXPECT_EQ(signaling_requests(*alice_), 0u);

    // The answer.
    caller_->toggle_call();
    ASSERT_TRUE(rings());
    server().control("clear_requests");
    refuse_delivery();
    callee_->answer_incoming_call();
    EXPECT_EQ(callee_->call_phase(), q("connected"));
    ASSERT_TRUE(ends(*callee_));
    expect_call_error(*callee_);
    server().control("clear_injections");
    EXPECT_EQ(signaling_requests(*bob_), 0u);
}

// Alice's conversation holds a message the server refuses every time and one that fails
// for a while: neither holds her call offer back, and Bob's window rings. An offer the
// server does not take (refused, or failing for now) ends the call at once as a call error
// instead of dialing a peer who never rings, and it never reaches Bob afterwards.
TEST_F(CallStartTest, AnOfferGoesOutPastStuckMessagesAndOneNotPostedEndsTheCall) {
    const auto aimed = [&](int status) {
        server().control("inject", {{"path", "/v2/events"},
                                    {"method", "POST"},
                                    {"same_event", true},
                                    {"status", status},
                                    {"body", "{}"},
                                    {"times", -1}});
    };
    const auto send_and_wait = [&](std::string_view text) {
        caller_->send_message(q(text));
        ASSERT_TRUE(pump_until([&] { return !caller_->busy(); }));
    };
    aimed(409);
    send_and_wait("отклоняется всегда");
    aimed(500);
    send_and_wait("пока не уходит");

    caller_->toggle_call();
    ASSERT_TRUE(rings());
    caller_->toggle_call();
    ASSERT_TRUE(ends(*caller_));
    server().control("clear_injections");
    // The hang-up record has reached Bob: no record of that call is on its way any more.
    ASSERT_TRUE(pump_until([&] {
        catch_up(*bob_, *callee_);
        const auto& rows = backend_state(*callee_).messages;
        return std::any_of(rows.begin(), rows.end(), [](const MessageRow& r) {
            return !r.is_own && r.content_kind == "call_hangup";
        });
    }));

    for (const int status : {409, 500}) {
        SCOPED_TRACE(status);
        aimed(status);
        caller_->toggle_call();
        ASSERT_TRUE(backend_state(*caller_).active_call_offer);
        const Uuid call_id = backend_state(*caller_).active_call_offer->call_id;
        ASSERT_TRUE(ends(*caller_));
        const std::string error =
            "call record was not sent: server returned HTTP " + std::to_string(status);
        const call::CallFailure failure = call::classify_call_failure(error);
        expect_final(*caller_, failure.phase, failure.detail, "Ошибка звонка: " + error);
        server().control("clear_injections");

        // Whatever flushes Alice's outbox later, the offer stays where it is.
        auto flushed = quorvel::testing::run_async(outbox::flush_outbox(
            alice_->client(), now_unix_ms() + 3'600'000,
            outbox::resealer_for(alice_->device_client(), sync::verified_roster_fetcher())));
        ASSERT_TRUE(flushed) << flushed.error().full();
        catch_up(*bob_, *callee_);
        EXPECT_FALSE(callee_->incoming_call());
        EXPECT_FALSE(offer_row(*callee_, call_id));
        refresh_views(*caller_);
        const auto own = offer_row(*caller_, call_id);
        ASSERT_TRUE(own);
        EXPECT_TRUE(caller_->message_is_failed(*own));
    }
}

// The server takes the request for the conversation's delivery roster and never answers
// (the offer, the answer and the hang-up record all need it): a hang-up in the meantime ends
// the call at once instead of after the request's time-out, and no session starts.
TEST_F(CallStartTest, AHangUpWhileTheOfferOrAnswerIsOnItsWayEndsTheCallAtOnce) {
    const std::string roster =
        "/v2/conversations/" + conversation_.to_string() + "/delivery-roster";
    const auto hold_delivery = [&] {
        server().control("clear_requests");
        server().control("inject", {{"path", roster}, {"stall", true}, {"times", -1}});
    };
    const auto release_delivery = [&] {
        server().control("clear_injections");
        server().control("release_stalled");
    };
    const auto delivery_held = [&] {
        return pump_until([&] { return !server().requests(roster).empty(); });
    };

    // The offer.
    hold_delivery();
    caller_->toggle_call();
    ASSERT_TRUE(delivery_held());
    caller_->toggle_call();
    EXPECT_EQ(caller_->call_phase(), q("ending"));
    EXPECT_EQ(caller_->status(), q("Завершаем звонок…"));
    ASSERT_TRUE(ends(*caller_));
    expect_final(*caller_, "missed", "Собеседник не ответил или недоступен",
                 "Не удалось дозвониться");
    EXPECT_EQ(signaling_requests(*alice_), 0u);
    release_delivery();

    // The answer.
    caller_->toggle_call();
    ASSERT_TRUE(rings());
    hold_delivery();
    callee_->answer_incoming_call();
    ASSERT_TRUE(delivery_held());
    callee_->toggle_call();
    EXPECT_EQ(callee_->call_phase(), q("ending"));
    ASSERT_TRUE(ends(*callee_));
    expect_final(*callee_, "ended", "Защищённый аудиоканал закрыт", "Звонок завершён");
    EXPECT_EQ(signaling_requests(*bob_), 0u);
    release_delivery();
}

TEST_F(CallStartTest, RingingOfferDoesNotStopANewCallAndAClosedOfferIsNeverAnswered) {
    caller_->toggle_call();
    const Uuid offered = backend_state(*caller_).active_call_offer->call_id;
    ASSERT_TRUE(rings());

    // Bob calls instead of answering: a call of its own, while the offer still shows.
    callee_->toggle_call();
    EXPECT_TRUE(callee_->call_active());
    EXPECT_EQ(callee_->call_phase(), q("dialing"));
    ASSERT_TRUE(backend_state(*callee_).active_call_offer);
    EXPECT_NE(backend_state(*callee_).active_call_offer->call_id, offered);
    EXPECT_TRUE(callee_->incoming_call());
    refresh_views(*callee_);
    EXPECT_FALSE(callee_->incoming_call());

    // Bob hangs up before Alice answered: his call was missed, and the lists rebuilt after it
    // ring Alice's offer again.
    callee_->toggle_call();
    ASSERT_TRUE(ends(*callee_));
    EXPECT_FALSE(callee_->call_active());
    EXPECT_EQ(callee_->status(), q("Не удалось дозвониться"));
    EXPECT_TRUE(callee_->incoming_call());
    EXPECT_EQ(callee_->call_phase(), q("incoming"));
    EXPECT_EQ(backend_state(*callee_).incoming_call_index, offer_row(*callee_, offered));

    caller_->toggle_call();
    ASSERT_TRUE(ends(*caller_));
    expect_final(*caller_, "missed", "Собеседник не ответил или недоступен",
                 "Не удалось дозвониться");

    // Alice's hang-up record closes her offer, still current by its time: it no longer
    // rings, and answering its row starts nothing.
    ASSERT_TRUE(pump_until([&] {
        catch_up(*bob_, *callee_);
        const auto& rows = backend_state(*callee_).messages;
        return std::any_of(rows.begin(), rows.end(), [](const MessageRow& r) {
            return !r.is_own && r.content_kind == "call_hangup";
        });
    }));
    EXPECT_FALSE(callee_->incoming_call());
    const auto row = offer_row(*callee_, offered);
    ASSERT_TRUE(row);
    callee_->answer_call(*row);
    EXPECT_FALSE(callee_->call_active());
    EXPECT_FALSE(backend_state(*callee_).call_flags);
    EXPECT_EQ(callee_->status(), q("Приглашение на звонок уже истекло"));
}

}  // namespace
