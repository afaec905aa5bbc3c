// The GUI side of a call over a real store: the checks before a call starts or an offer is
// answered, how a call's end is applied, a worker thread that cannot start, the poll that
// mirrors the call's shared flags and the peer's control records, the ring limit, muting,
// hanging up, rejecting an incoming offer and returning the feedback to idle.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/calls/call_start.hpp"
#include "backend/calls/calls.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/reading.hpp"
#include "backend/reading/views.hpp"
#include "backend_test_support.hpp"
#include "call/call_state.hpp"
#include "chat_backend.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/store/conversations.hpp"
#include "seed_store.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using quorvel::test::BackendOverStore;
using quorvel::test::call_control_body;
using quorvel::test::call_offer_body;
using quorvel::test::ChangeCounter;
using quorvel::test::seed_id;
using records::CallAction;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

const Uuid kUser = seed_id(1, 0xb0);
const Uuid kOwn = seed_id(1, 0xd0);
const Uuid kPeer = seed_id(2, 0xd0);
const Uuid kConv = seed_id(1, 0xc0);
const Uuid kOtherConv = seed_id(2, 0xc0);
const Uuid kCall = seed_id(9, 0xca);
const Uuid kOtherCall = seed_id(8, 0xca);
const Uuid kGroup = seed_id(4, 0xc0);

QString q(std::string_view text) { return qstring_from_utf8(text); }

bool flag(const SharedFlag& f) { return f->load(); }

class Calls : public BackendOverStore {
  protected:
    void SetUp() override {
        BackendOverStore::SetUp();
        seed().account(kUser, kOwn, "me");
        seed().direct(kConv, "Peer", kOwn, kPeer, 1000);
        seed().direct(kOtherConv, "Other", kOwn, seed_id(3, 0xd0), 900);
        seed().group(kGroup, "Group", {kOwn, kPeer, seed_id(3, 0xd0)}, 800);
        now_ = now_unix_ms();
    }

    // A backend with an outgoing call in progress whose offer was issued `age_ms` ago.
    ChatBackend& in_call(std::int64_t age_ms = 0, bool connected = false) {
        seed().commit();
        ChatBackend& b = open();
        refresh_views(b);
        ChatBackendState& state = backend_state_mut(b);
        state.call_flags = make_call_flags(true, connected);
        state.active_call_offer = CallRecord{kCall, kConv, now_ - age_ms, now_ - age_ms + 60'000};
        set_call_active(b, true);
        set_call_phase(b, q("dialing"));
        return b;
    }

    void expect_texts(const ChatBackend& b, std::string_view state, std::string_view phase,
                      std::string_view detail) {
        EXPECT_EQ(b.call_state(), q(state));
        EXPECT_EQ(b.call_phase(), q(phase));
        EXPECT_EQ(b.call_detail(), q(detail));
    }

    // A session as an activated device holds one: nothing here reaches a server, since every
    // case stops before a worker would start.
    static void with_session(ChatBackend& b) {
        ChatBackendState& state = backend_state_mut(b);
        state.access_token = "token";
        state.e2ee_store_key = std::array<std::uint8_t, 32>{7};
        set_device_id(b, q(kOwn.to_string()));
    }

    std::int64_t now_ = 0;
};

TEST_F(Calls, PollTakesTheNewestPeerRecordOfThisCall) {
    struct Row {
        Uuid conversation;
        Uuid sender;
        std::string kind;
        Uuid call;
        CallAction action;
    };
    struct Case {
        const char* name;
        std::vector<Row> rows;  // oldest first
        const char* phase;      // expected; "dialing" when nothing decides
        const char* detail;
        bool running;
        bool connected;
    };
    const std::vector<Case> cases = {
        {"answer",
         {{kConv, kPeer, "call_answer", kCall, CallAction::answer}},
         "connected",
         "Собеседник ответил · аудиоканал защищён",
         true,
         true},
        {"reject",
         {{kConv, kPeer, "call_reject", kCall, CallAction::reject}},
         "declined",
         "Собеседник отклонил вызов",
         false,
         false},
        {"answer then hang-up: the newer wins",
         {{kConv, kPeer, "call_answer", kCall, CallAction::answer},
          {kConv, kPeer, "call_hangup", kCall, CallAction::hangup}},
         "ended",
         "Собеседник завершил защищённый звонок",
         false,
         false},
        {"the record's action decides, not the kind",
         {{kConv, kPeer, "call_answer", kCall, CallAction::hangup}},
         "ended",
         "Собеседник завершил защищённый звонок",
         false,
         false},
        {"own hang-up is not the peer's",
         {{kConv, kOwn, "call_hangup", kCall, CallAction::hangup}},
         "dialing",
         "",
         true,
         false},
        {"another call id",
         {{kConv, kPeer, "call_hangup", kOtherCall, CallAction::hangup}},
         "dialing",
         "",
         true,
         false},
        {"the same call id in another conversation",
         {{kOtherConv, kPeer, "call_hangup", kCall, CallAction::hangup}},
         "dialing",
         "",
         true,
         false},
        {"an offer row is no control record",
         {{kConv, kPeer, "call_offer", kCall, CallAction::hangup}},
         "dialing",
         "",
         true,
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        close();
        // Each case in a conversation of its own, which the window selects as the newest.
        const Uuid conv = seed_id(100 + ++n, 0xc0);
        seed().direct(conv, "Case", kOwn, kPeer, 2000 + n);
        std::int64_t at = now_;
        for (const Row& r : c.rows) {
            const Uuid row_conv = r.conversation == kConv ? conv : r.conversation;
            seed().event(conv, r.sender, r.kind,
                         test::call_control_body(row_conv, r.call, r.action), ++at);
        }
        ChatBackend& b = in_call();
        ASSERT_EQ(backend_state(b).selected_conversation, conv);
        backend_state_mut(b).active_call_offer->conversation_id = conv;
        refresh_call_state(b);
        EXPECT_EQ(b.call_phase(), q(c.phase));
        EXPECT_EQ(b.call_detail(), q(c.detail));
        EXPECT_EQ(flag(backend_state(b).call_flags->running), c.running);
        EXPECT_EQ(flag(backend_state(b).call_flags->connected), c.connected);
        // An unchanged situation signals nothing; once connected, each poll sets the
        // connected detail before the peer's answer sets its own again.
        ChangeCounter changes(b);
        refresh_call_state(b);
        EXPECT_EQ(changes.total(), c.connected ? 2 : 0);
        EXPECT_EQ(b.call_detail(), q(c.detail));
    }
}

TEST_F(Calls, PollReadsTheWholeWindowNotTheSearchResult) {
    seed().call_control(kConv, kPeer, kCall, CallAction::reject, now_ + 1);
    seed().text(kConv, kPeer, "needle", now_ + 2);
    ChatBackend& b = in_call();
    search_messages(b, "needle", false);
    ASSERT_EQ(b.message_count(), 1);
    refresh_call_state(b);
    expect_texts(b, "Собеседник отклонил звонок", "declined", "Собеседник отклонил вызов");
}

TEST_F(Calls, PollMirrorsFlagsAndTheConnectedTexts) {
    ChatBackend& b = in_call();
    const CallFlags flags = *backend_state(b).call_flags;
    flags.peer_speaking->store(true);
    flags.peer_muted->store(true);
    flags.connected->store(true);
    refresh_call_state(b);
    EXPECT_TRUE(b.call_peer_speaking());
    EXPECT_TRUE(b.call_peer_muted());
    expect_texts(b, "Соединение установлено", "connected", "Защищённый аудиоканал активен");
    flags.peer_speaking->store(false);
    refresh_call_state(b);
    EXPECT_FALSE(b.call_peer_speaking());
    EXPECT_TRUE(b.call_peer_muted());

    // The peer hangs up while the session still reports connected: the hang-up stops the
    // session, and the polls while it stops keep "ended" instead of flipping back to the
    // connected texts; the peer's flags are still mirrored.
    seed().call_control(kConv, kPeer, kCall, CallAction::hangup, now_ + 5);
    seed().commit();
    refresh_views(b);
    refresh_call_state(b);
    expect_texts(b, "Собеседник завершил звонок", "ended", "Собеседник завершил защищённый звонок");
    EXPECT_FALSE(flags.running->load());
    ChangeCounter changes(b);
    flags.peer_speaking->store(true);
    refresh_call_state(b);
    EXPECT_EQ(changes.of("call_phase"), 0);
    EXPECT_EQ(changes.of("call_detail"), 0);
    EXPECT_TRUE(b.call_peer_speaking());
    EXPECT_EQ(b.call_phase(), q("ended"));

    // Without a call nothing is read.
    set_call_active(b, false);
    flags.peer_muted->store(false);
    refresh_call_state(b);
    EXPECT_TRUE(b.call_peer_muted());
}

TEST_F(Calls, RingLimitEndsAnUnansweredCallOnly) {
    ChatBackend& b = in_call(61'000);
    refresh_call_state(b);
    expect_texts(b, "Не удалось дозвониться", "missed", "Собеседник не ответил в течение минуты");
    EXPECT_FALSE(flag(backend_state(b).call_flags->running));

    ChatBackend& answered = in_call(61'000, true);
    refresh_call_state(answered);
    expect_texts(answered, "Соединение установлено", "connected", "Защищённый аудиоканал активен");
    EXPECT_TRUE(flag(backend_state(answered).call_flags->running));

    // Still inside the minute: nothing happens.
    ChatBackend& ringing = in_call(30'000);
    refresh_call_state(ringing);
    EXPECT_EQ(ringing.call_phase(), q("dialing"));
    EXPECT_TRUE(flag(backend_state(ringing).call_flags->running));
}

TEST_F(Calls, MuteTogglesOnlyDuringACall) {
    seed().commit();
    ChatBackend& idle = open();
    refresh_views(idle);
    ChangeCounter nothing(idle);
    toggle_call_mute(idle);
    EXPECT_EQ(nothing.total(), 0);

    ChatBackend& b = in_call();
    toggle_call_mute(b);
    EXPECT_TRUE(b.call_muted());
    EXPECT_TRUE(flag(backend_state(b).call_flags->muted));
    EXPECT_EQ(b.status(), q("Микрофон выключен"));
    toggle_call_mute(b);
    EXPECT_FALSE(b.call_muted());
    EXPECT_FALSE(flag(backend_state(b).call_flags->muted));
    EXPECT_EQ(b.status(), q("Микрофон включён"));
}

TEST_F(Calls, HangUpStopsTheSessionAndShowsEndingOnce) {
    // A connected call: the polls while the session stops keep "ending".
    ChatBackend& b = in_call(0, true);
    toggle_call(b);
    EXPECT_FALSE(flag(backend_state(b).call_flags->running));
    expect_texts(b, "Завершаем звонок…", "ending", "Завершаем защищённый аудиоканал");
    EXPECT_EQ(b.status(), q("Завершаем звонок…"));
    // The call stays until its worker reports the end.
    EXPECT_TRUE(b.call_active());
    EXPECT_TRUE(backend_state(b).active_call_offer);
    ChangeCounter changes(b);
    toggle_call(b);
    refresh_call_state(b);
    EXPECT_EQ(changes.total(), 0);
    EXPECT_EQ(b.call_phase(), q("ending"));
}

TEST_F(Calls, RejectEndsTheRingingOfferEvenWithoutAStoreKey) {
    // A call of its own: a declined call never rings again in this process.
    seed().call_offer(kConv, kPeer, Uuid::new_v4(), now_ - 61'000, now_ - 1000, now_ - 61'000);
    seed().commit();
    ChatBackend& b = open();
    refresh_views(b);
    // Nothing rings: rejecting does nothing at all.
    ChangeCounter nothing(b);
    reject_incoming_call(b);
    EXPECT_EQ(nothing.total(), 0);

    // An offer that expired after it was found is still rejected.
    backend_state_mut(b).incoming_call_index = 0;
    set_incoming_call(b, true);
    set_call_state(b, q("unchanged"));
    ASSERT_FALSE(backend_state(b).e2ee_store_key);
    reject_incoming_call(b);
    EXPECT_FALSE(b.incoming_call());
    EXPECT_FALSE(backend_state(b).incoming_call_index);
    EXPECT_EQ(b.call_phase(), q("declined"));
    EXPECT_EQ(b.call_detail(), q("Вы отклонили входящий звонок"));
    EXPECT_EQ(b.status(), q("Звонок отклонён"));
    EXPECT_EQ(b.call_state(), q("unchanged"));

    // A row that is not an offer is left alone.
    seed().text(kConv, kPeer, "not an offer", now_);
    seed().commit();
    refresh_views(b);
    backend_state_mut(b).incoming_call_index = 1;
    set_incoming_call(b, true);
    reject_incoming_call(b);
    EXPECT_TRUE(b.incoming_call());
}

// A ringing offer stops ringing for good once this device declined it, even before the
// rejection record reaches the store, and when the caller's hang-up arrives the window
// returns to idle instead of ringing on for an offer nobody can answer.
TEST_F(Calls, AnOfferThatStoppedRingingDoesNotRingAgain) {
    // Fresh ids: what this process declined stays declined.
    const Uuid declined = Uuid::new_v4();
    const Uuid hung_up = Uuid::new_v4();
    seed().call_offer(kConv, kPeer, declined, now_ - 1000, now_ + 59'000, now_ - 1000);
    seed().commit();
    ChatBackend& b = open();
    refresh_views(b);
    ASSERT_TRUE(b.incoming_call());
    reject_incoming_call(b);
    EXPECT_EQ(b.call_phase(), q("declined"));
    refresh_views(b);
    EXPECT_FALSE(b.incoming_call());
    EXPECT_FALSE(backend_state(b).incoming_call_index);
    EXPECT_EQ(b.call_phase(), q("declined"));

    seed().call_offer(kConv, kPeer, hung_up, now_, now_ + 60'000, now_ + 1);
    seed().commit();
    refresh_views(b);
    ASSERT_TRUE(b.incoming_call());
    EXPECT_EQ(b.call_phase(), q("incoming"));
    seed().call_control(kConv, kPeer, hung_up, CallAction::hangup, now_ + 2);
    seed().commit();
    refresh_views(b);
    EXPECT_FALSE(b.incoming_call());
    EXPECT_EQ(b.call_phase(), q("idle"));
    EXPECT_EQ(b.call_detail(), QString());
}

// Declining is final at once: the offer's bubble shows the call declined and it cannot be
// answered, even before the rejection record reaches the store.
TEST_F(Calls, AnOfferDeclinedHereCannotBeAnsweredBeforeItsRecordIsStored) {
    const Uuid declined = Uuid::new_v4();
    seed().call_offer(kConv, kPeer, declined, now_ - 1000, now_ + 59'000, now_ - 1000);
    seed().commit();
    ChatBackend& b = open();
    with_session(b);
    refresh_views(b);
    ASSERT_TRUE(b.incoming_call());
    ASSERT_EQ(backend_state(b).incoming_call_index, 0);
    EXPECT_EQ(b.message_call_outcome(0), QString());
    reject_incoming_call(b);
    EXPECT_EQ(b.message_call_outcome(0), q("reject"));
    b.answer_call(0);
    EXPECT_FALSE(b.call_active());
    EXPECT_FALSE(backend_state(b).call_flags);
    EXPECT_EQ(b.status(), q("Приглашение на звонок уже истекло"));
    EXPECT_EQ(b.call_phase(), q("declined"));
}

// A caller whose program died sends no hang-up: the poll that runs while an offer rings
// ends the ringing once the offer expires, and leaves a current offer alone.
TEST_F(Calls, PollEndsTheRingingOfAnExpiredOffer) {
    seed().commit();
    ChatBackend& b = open();
    // An offer in the last moments of its minute rings at the rebuild. A busy machine may
    // rebuild after those moments: each offer that did not ring is followed by one with twice
    // as long left, so the case is always checked, never skipped.
    std::int64_t expires = 0;
    for (std::int64_t left = 50; !b.incoming_call(); left *= 2) {
        ASSERT_LE(left, 60'000) << "no offer rang";
        expires = now_unix_ms() + left;
        seed().call_offer(kConv, kPeer, Uuid::new_v4(), expires - 60'000, expires,
                          expires - 60'000);
        seed().commit();
        refresh_views(b);
    }
    EXPECT_EQ(b.call_phase(), q("incoming"));
    // The offer expires while the window rings; the next poll ends the ringing.
    while (now_unix_ms() < expires) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    refresh_call_state(b);
    EXPECT_FALSE(b.incoming_call());
    EXPECT_FALSE(backend_state(b).incoming_call_index);
    EXPECT_EQ(b.call_phase(), q("idle"));

    seed().call_offer(kConv, kPeer, Uuid::new_v4(), now_unix_ms(), now_unix_ms() + 60'000,
                      now_unix_ms());
    seed().commit();
    refresh_views(b);
    ASSERT_TRUE(b.incoming_call());
    ChangeCounter nothing(b);
    refresh_call_state(b);
    EXPECT_EQ(nothing.total(), 0);
}

TEST_F(Calls, FeedbackIsDismissedOnlyWhenNothingRuns) {
    ChatBackend& b = in_call();
    set_call_detail(b, q("detail"));
    dismiss_call_feedback(b);
    EXPECT_EQ(b.call_phase(), q("dialing"));
    set_call_active(b, false);
    set_incoming_call(b, true);
    dismiss_call_feedback(b);
    EXPECT_EQ(b.call_phase(), q("dialing"));
    set_incoming_call(b, false);
    dismiss_call_feedback(b);
    EXPECT_EQ(b.call_phase(), q("idle"));
    EXPECT_EQ(b.call_detail(), QString());
}

TEST_F(Calls, StartChecksReportOrStaySilent) {
    seed().commit();
    struct Case {
        const char* name;
        std::optional<Uuid> selected;  // none: an empty selection
        bool session;
        const char* status;  // expected; "" when nothing changes
        const char* phase;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"nothing selected", std::nullopt, true, "Сначала выберите прямой чат", "privacy_error",
         "Для звонка нужен выбранный прямой чат"},
        {"a group", kGroup, true, "Для звонка нужен прямой чат", "privacy_error",
         "UUID собеседника недоступен"},
        {"a direct chat without a session", kConv, false, "", "", ""},
        {"a group without a session", kGroup, false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChatBackend& b = open();
        if (c.session) with_session(b);
        backend_state_mut(b).selected_conversation = c.selected;
        ChangeCounter changes(b);
        toggle_call(b);
        EXPECT_FALSE(b.call_active());
        EXPECT_FALSE(backend_state(b).call_flags);
        EXPECT_FALSE(backend_state(b).active_call_offer);
        if (*c.status == '\0') {
            EXPECT_EQ(changes.total(), 0);
            continue;
        }
        EXPECT_EQ(b.status(), q(c.status));
        EXPECT_EQ(b.call_phase(), q(c.phase));
        EXPECT_EQ(b.call_detail(), q(c.detail));
        EXPECT_EQ(changes.of("call_state"), 0);
    }
}

TEST_F(Calls, AnswerLooksOnlyAtAnOfferItCanStillAnswer) {
    // The rows of the selected chat, oldest first.
    seed().call_offer(kConv, kPeer, kCall, now_ - 70'000, now_ - 10'000, now_ - 70'000);  // 0
    seed().event(kConv, kPeer, "call_offer", Bytes{'{', '}'}, now_ - 9000);               // 1
    seed().event(kConv, kPeer, "call_offer",
                 call_offer_body(kOtherConv, kOtherCall, now_ - 1000, now_ + 59'000),
                 now_ - 8000);                        // 2
    seed().text(kConv, kPeer, "hello", now_ - 7000);  // 3
    const Uuid closed = seed_id(7, 0xca);
    seed().call_offer(kConv, kPeer, closed, now_ - 2000, now_ + 58'000, now_ - 6000);  // 4
    seed().event(kConv, kOwn, "call_reject", call_control_body(kConv, closed, CallAction::reject),
                 now_ - 5000);  // 5
    seed().commit();

    struct Case {
        const char* name;
        std::int32_t index;
        const char* status;  // "" when nothing changes
    };
    const std::vector<Case> cases = {
        {"a negative index reads row 0, an expired offer", -3, "Приглашение на звонок уже истекло"},
        {"an offer that does not parse", 1, "Повреждённое приглашение на звонок"},
        {"an offer of another conversation", 2, ""},
        {"a text row", 3, ""},
        {"an offer a later record closed", 4, "Приглашение на звонок уже истекло"},
        {"a control row", 5, ""},
        {"past the last row", 6, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChatBackend& b = open();
        with_session(b);
        refresh_views(b);
        ASSERT_EQ(b.message_count(), 6);
        backend_state_mut(b).incoming_call_index = 0;
        set_incoming_call(b, true);
        ChangeCounter changes(b);
        b.answer_call(c.index);
        EXPECT_FALSE(b.call_active());
        EXPECT_FALSE(backend_state(b).call_flags);
        if (*c.status == '\0') {
            EXPECT_EQ(changes.total(), 0);
            continue;
        }
        EXPECT_EQ(b.status(), q(c.status));
        const bool over = std::string_view(c.status) == "Приглашение на звонок уже истекло";
        EXPECT_EQ(b.incoming_call(), !over);
        EXPECT_EQ(backend_state(b).incoming_call_index.has_value(), !over);
        EXPECT_EQ(changes.of("call_phase"), 0);
    }
}

TEST_F(Calls, AnswerOfACurrentOfferStaysSilentWhileSomethingIsMissing) {
    seed().call_offer(kConv, kPeer, kCall, now_ - 1000, now_ + 59'000, now_ - 1000);
    seed().commit();
    const std::vector<std::pair<const char*, std::function<void(ChatBackend&)>>> cases = {
        {"a call runs", [](ChatBackend& b) { set_call_active(b, true); }},
        {"no store key", [](ChatBackend& b) { backend_state_mut(b).e2ee_store_key.reset(); }},
        {"no token", [](ChatBackend& b) { backend_state_mut(b).access_token.reset(); }},
        {"a device id that is no UUID", [](ChatBackend& b) { set_device_id(b, q("device")); }},
    };
    for (const auto& [name, spoil] : cases) {
        SCOPED_TRACE(name);
        ChatBackend& b = open();
        with_session(b);
        refresh_views(b);
        ASSERT_TRUE(b.incoming_call());
        spoil(b);
        ChangeCounter changes(b);
        answer_incoming_call(b);
        EXPECT_EQ(changes.total(), 0);
        EXPECT_TRUE(b.incoming_call());
        EXPECT_FALSE(backend_state(b).call_flags);
    }
    // With nothing ringing, answering the incoming call does nothing.
    ChatBackend& b = open();
    with_session(b);
    refresh_views(b);
    backend_state_mut(b).incoming_call_index.reset();
    ChangeCounter changes(b);
    answer_incoming_call(b);
    EXPECT_EQ(changes.total(), 0);
}

TEST_F(Calls, WorkerOutcomesMapToTheEndingShown) {
    struct Case {
        const char* name;
        CallWorkerResult result;
        const char* phase;
        const char* detail;
        const char* status;
    };
    const Status fine;
    const Status failed(Error("WebRTC signaling: access token refused"));
    const std::vector<Case> cases = {
        {"outgoing, answered", outgoing_call_result(fine, true), "ended",
         "Защищённый аудиоканал закрыт", "Звонок завершён"},
        {"outgoing, never answered", outgoing_call_result(fine, false), "missed",
         "Собеседник не ответил или недоступен", "Не удалось дозвониться"},
        {"answered: always connected", answered_call_result(fine), "ended",
         "Защищённый аудиоканал закрыт", "Звонок завершён"},
        {"a failure wins over connected", outgoing_call_result(failed, true), "privacy_error",
         "Нет доступа к микрофону. Проверьте разрешения приватности.",
         "Ошибка звонка: WebRTC signaling: access token refused"},
        {"an answered call's failure", answered_call_result(Status(Error("timeout"))),
         "network_error", "Соединение прервано. Проверьте сеть и доступность собеседника.",
         "Ошибка звонка: timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result.phase, c.phase);
        EXPECT_EQ(c.result.detail, c.detail);
        EXPECT_EQ(c.result.status, c.status);
    }
}

// The result closures clear the call, but the worker's own handles to the flags live on; only
// an outgoing call's result rebuilds the lists.
TEST_F(Calls, ResultClearsTheCallAndOnlyAnOutgoingOneRebuildsTheLists) {
    for (const bool outgoing : {true, false}) {
        SCOPED_TRACE(outgoing ? "outgoing" : "answered");
        ChatBackend& b = in_call(0, !outgoing);
        const CallFlags worker_flags = *backend_state(b).call_flags;
        backend_state_mut(b).active_call_peer = kPeer;
        set_call_muted(b, true);
        set_call_peer_speaking(b, true);
        set_call_peer_muted(b, true);
        const std::int32_t revision = b.message_revision();
        const CallWorkerResult result{"ended", "Защищённый аудиоканал закрыт", "Звонок завершён"};
        if (outgoing) {
            apply_start_call_result(b, result);
        } else {
            apply_answer_call_result(b, result);
        }
        EXPECT_FALSE(backend_state(b).call_flags);
        EXPECT_FALSE(backend_state(b).active_call_offer);
        EXPECT_FALSE(backend_state(b).active_call_peer);
        EXPECT_FALSE(b.call_active());
        EXPECT_FALSE(b.call_muted());
        EXPECT_FALSE(b.call_peer_speaking());
        EXPECT_FALSE(b.call_peer_muted());
        expect_texts(b, "Нет активного звонка", "ended", "Защищённый аудиоканал закрыт");
        EXPECT_EQ(b.status(), q("Звонок завершён"));
        EXPECT_EQ(b.message_revision() != revision, outgoing);
        worker_flags.running->store(false);
        EXPECT_FALSE(flag(worker_flags.running));
    }
}

// Virtual memory in use by this process, in bytes.
rlim_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// With room for small allocations but none for a thread's stack, the call cannot begin: the
// call state is undone at once and the failure shows like any other call failure.
class CallsDeathTest : public Calls {
  protected:
    // Starts or answers a call with the address space limited; whether it was undone.
    bool undone_without_a_thread(bool outgoing) {
        // The window's rows straight from the store: a list rebuild would start (and end) a
        // rendering thread, whose stack the call's thread could reuse.
        ChatBackend& b = open();
        with_session(b);
        ChatBackendState& state = backend_state_mut(b);
        auto page = store::load_message_window(seed().store(), kConv, kOwn, 50);
        if (!page || page->rows.size() != 1) return false;
        // The outgoing call is placed in the other chat, where no offer rings once its result
        // has rebuilt the lists.
        state.selected_conversation = outgoing ? kOtherConv : kConv;
        state.messages = page->rows;
        state.unfiltered_messages = page->rows;
        state.incoming_call_index = 0;

        const rlimit limit{address_space_in_use() + (4u << 20), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return false;
        if (outgoing) {
            b.toggle_call();
        } else {
            b.answer_incoming_call();
        }
        const call::CallFailure failure =
            call::classify_call_failure("Не удалось запустить фоновую задачу");
        return !b.call_active() && !state.call_flags && !state.active_call_offer &&
               !state.active_call_peer && b.call_state() == q("Нет активного звонка") &&
               b.call_phase() == q(failure.phase) && b.call_detail() == q(failure.detail) &&
               b.status() == q("Ошибка звонка: Не удалось запустить фоновую задачу");
    }
};

TEST_F(CallsDeathTest, AThreadThatCannotStartUndoesTheCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    seed().call_offer(kConv, kPeer, kCall, now_ - 1000, now_ + 59'000, now_ - 1000);
    seed().commit();
    EXPECT_EXIT(std::_Exit(undone_without_a_thread(true) ? 0 : 1), ::testing::ExitedWithCode(0), "")
        << "start";
    EXPECT_EXIT(std::_Exit(undone_without_a_thread(false) ? 0 : 1), ::testing::ExitedWithCode(0),
                "")
        << "answer";
}

}  // namespace
