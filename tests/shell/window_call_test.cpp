// The call banner, the call overlay and the call timers of the real window, whose device
// syncs against the loopback test server while a peer device of another account sends it
// call offers. The window's sounds go to a default playback device that appends the byte
// count of every sound it plays to a log, so each sound is told apart by its length.
//
// Runs inside a private keyring (tests/api/with_keyring.sh), which holds the window
// device's session and E2EE key.

#include <QColor>
#include <QGuiApplication>
#include <QMetaObject>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "alsa_home.hpp"
#include "own_cycle.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/base/hex.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/crypto/call_frame.hpp"
#include "quorvel/records/content.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/sync/services.hpp"
#include "run_async.hpp"
#include "server_suite.hpp"
#include "sync_fixture.hpp"
#include "test_env.hpp"
#include "window_drive.hpp"

Q_IMPORT_QML_PLUGIN(Quorvel_Tovin_plugin)

namespace {

using namespace quorvel;
using quorvel::sync::testing::Device;
using quorvel::sync::testing::own_sync_cycle;
using quorvel::test::DrivenWindow;
using quorvel::test::pump;
using quorvel::test::wait_until;
using quorvel::testing::run_async;

// Every sound played on the default device, as byte counts, in the order they ended.
class SoundLog {
  public:
    explicit SoundLog(test::AlsaHome& home) : path_(home.path("sounds.log")) {
        home.configure("pcm.!default {\n type file\n slave.pcm \"null\"\n file \"|wc -c >> " +
                       path_.string() + "\"\n format \"raw\"\n}\n");
    }
    std::vector<long> sizes() const {
        std::vector<long> out;
        std::ifstream in(path_);
        for (long size = 0; in >> size;) out.push_back(size);
        return out;
    }
    // Plays each named sound once through the backend and learns its length.
    void learn(ChatBackend& backend, const std::vector<QString>& names) {
        for (const QString& name : names) {
            const std::size_t before = sizes().size();
            backend.play_ui_sound(name);
            ASSERT_TRUE(wait_until([&] { return sizes().size() == before + 1; }))
                << name.toStdString();
            size_of_[name] = sizes().back();
        }
        learned_ = sizes().size();
    }
    // How often the sound has played since the lengths were learned.
    int count(const QString& name) const {
        const auto all = sizes();
        int n = 0;
        for (std::size_t i = learned_; i < all.size(); ++i) n += all[i] == size_of_.at(name);
        return n;
    }

  private:
    std::filesystem::path path_;
    std::map<QString, long> size_of_;
    std::size_t learned_ = 0;
};

class CallWindow : public quorvel::testing::SharedServerSuite {
  protected:
    static void SetUpTestSuite() {
        SharedServerSuite::SetUpTestSuite();
        ASSERT_EQ(setenv("QUORVEL_SERVER_URL", server().base_url().c_str(), 1), 0);
        alsa_ = new test::AlsaHome();
        sounds_ = new SoundLog(*alsa_);
        alice_ = sync::testing::make_device(server(), "Alice", false).release();
        bob_ = sync::testing::make_device(server(), "Bob", false).release();

        // Bob's window opens his data directory, with his session and key in the keyring.
        const std::filesystem::path local = std::getenv("LOCALAPPDATA");
        std::filesystem::create_directories(local);
        std::filesystem::create_directory_symlink(bob_->dir, local / "Quorvel");
        api::StoredSession session;
        session.version = 1;
        session.access_token = bob_->token;
        session.refresh_token = bob_->refresh_token;
        session.access_expires_at = "2999-01-01T00:00:00Z";
        ASSERT_TRUE(api::save_stored_session(session));
        ASSERT_TRUE(
            secret_store::write_secret(secret_store::kPickleKeyEntry, hex_encode(bob_->key)));
        ASSERT_EQ(own_sync_cycle(*alice_),
                  (std::vector<std::string>{"E2EE-синхронизация активна"}));

        window_ = new DrivenWindow();
        window_->load();
        ASSERT_TRUE(wait_until(
            [] {
                auto marker = store::get_client_metadata(bob_->store, "e2ee_identity_published");
                return backend().online() && marker && *marker == std::optional<std::string>("1");
            },
            60000))
            << backend().status().toStdString();
        ASSERT_NO_FATAL_FAILURE(sounds_->learn(backend(), {"call_ring", "call_end", "error"}));

        // The direct conversation the calls ring in, and a group Bob makes with Alice and
        // Carol in his window.
        direct_ = create(records::ConversationKind::direct);
        send(direct_, "text", "привет");
        ASSERT_TRUE(wait_until([] { return backend().conversation_count() == 1; }, 60000));
        carol_ = sync::testing::make_device(server(), "Carol", false).release();
        ASSERT_EQ(own_sync_cycle(*carol_),
                  (std::vector<std::string>{"E2EE-синхронизация активна"}));
        backend().create_group(QString::fromStdString(alice_->device_id.to_string() + ", " +
                                                      carol_->device_id.to_string()),
                               kGroupTitle);
        ASSERT_TRUE(wait_until([] { return backend().conversation_count() == 2; }, 60000))
            << backend().status().toStdString();
        // The new group is selected and highlighted; the direct conversation the calls ring
        // in is opened again by a click on its row.
        ASSERT_NO_FATAL_FAILURE(open_group());
        ASSERT_NO_FATAL_FAILURE(open_direct());
    }
    static void TearDownTestSuite() {
        delete window_;
        delete alice_;
        delete bob_;
        delete carol_;
        delete sounds_;
        delete alsa_;
        SharedServerSuite::TearDownTestSuite();
    }
    void TearDown() override {
        // Every test leaves the window without a call and without feedback.
        if (backend().incoming_call()) backend().reject_incoming_call();
        EXPECT_TRUE(wait_until([] { return !backend().call_active(); }, 60000));
        backend().dismiss_call_feedback();
        EXPECT_TRUE(wait_until([] { return !banner(); }));
    }

    static DrivenWindow& w() { return *window_; }
    static ChatBackend& backend() { return window_->backend(); }
    static QQuickItem* banner() { return w().item(QStringLiteral("callBanner")); }
    static QQuickItem* overlay() { return w().item(QStringLiteral("callOverlay")); }
    static QString text(const char* name) {
        QQuickItem* found = w().item(QString::fromLatin1(name));
        return found ? found->property("text").toString() : QStringLiteral("<hidden>");
    }
    static bool shown(const char* name) { return w().item(QString::fromLatin1(name)) != nullptr; }
    static QString accessible_name(const char* area) {
        QQuickItem* found = w().item(QString::fromLatin1(area));
        return found ? found->property("accessibleName").toString() : QStringLiteral("<hidden>");
    }
    // Activates a button the way the keyboard and assistive technology do (the banner's
    // buttons lie under the overlay while a call rings or runs).
    static void activate(const char* area) {
        QQuickItem* found = w().item(QString::fromLatin1(area));
        ASSERT_NE(found, nullptr) << area;
        ASSERT_TRUE(QMetaObject::invokeMethod(found, "activate"));
        QCoreApplication::processEvents();
    }
    static QColor color_of(QQuickItem* item) { return item->property("color").value<QColor>(); }

    static Uuid create(records::ConversationKind kind) {
        records::CreateConversationRequest request;
        request.kind = kind;
        request.member_device_ids = {bob_->device_id};
        auto created = run_async(api::create_conversation(
            *api::open_server_session(server().base_url(), alice_->token), request));
        EXPECT_TRUE(created) << created.error().full();
        return created ? created->conversation.id : Uuid{};
    }
    static void send(const Uuid& conversation, const std::string& kind, const std::string& body) {
        outbox::OutgoingContent content{conversation, Uuid::new_v4(), kind,
                                        Bytes(body.begin(), body.end()), now_unix_ms()};
        auto queued =
            run_async(sync::select_peer_devices(alice_->device_client(), content, bob_->device_id));
        ASSERT_TRUE(queued) << queued.error().full();
        const auto statuses = own_sync_cycle(*alice_);
        ASSERT_FALSE(statuses.empty());
        EXPECT_TRUE(statuses.back().starts_with("E2EE sync: отправлено 1")) << statuses.back();
    }
    // Alice calls Bob; returns once the offer rings in Bob's window.
    static void ring_in() {
        auto secret = crypto::new_call_secret(direct_);
        ASSERT_TRUE(secret) << secret.error().full();
        std::vector<std::uint8_t> body;
        records::serialize_call_offer_content(*secret, body);
        ASSERT_NO_FATAL_FAILURE(send(direct_, "call_offer", std::string(body.begin(), body.end())));
        ASSERT_TRUE(wait_until([] { return backend().incoming_call(); }, 40000))
            << backend().status().toStdString();
        // The window marks the offer read a moment later, which rebuilds the lists. Until
        // the device's own reject record is stored, a rebuild finds the offer ringing
        // again, so the tests answer like a person: once the window has settled.
        ASSERT_TRUE(
            wait_until([] { return backend().conversation_unread_at(row_of(direct_)) == 0; }));
        pump(300);
        ASSERT_TRUE(backend().incoming_call());
    }
    // Waits for what the window shows once the next sync cycle has stored a record and
    // rebuilt the lists; the server's wake-up frame starts that cycle now rather than at the
    // loop's own pace.
    static bool after_sync(const std::function<bool()>& done) {
        for (int i = 0; i < 60; ++i) {
            server().control("push_ws", {{"device_id", bob_->device_id.to_string()}});
            if (wait_until(done, 1000)) return true;
        }
        return false;
    }
    // Right after a hang-up click the call is ending; on a busy machine the events the click
    // lets through may already have ended it.
    static bool hanging_up_or_over() {
        const QString phase = backend().call_phase();
        return phase == QStringLiteral("ending") || phase == QStringLiteral("ended");
    }
    // The line under the newest call bubble's title, and whether the bubble can answer.
    static QString newest_call_line() {
        QQuickItem* offer = nullptr;
        for (QQuickItem* row : w().rows(QStringLiteral("messageRow"))) {
            if (backend().message_is_call_offer(row->property("index").toInt())) offer = row;
        }
        return offer ? w().text_of(offer, QStringLiteral("callLine")) : QStringLiteral("<none>");
    }
    static bool newest_call_answerable() {
        QQuickItem* offer = nullptr;
        for (QQuickItem* row : w().rows(QStringLiteral("messageRow"))) {
            if (backend().message_is_call_offer(row->property("index").toInt())) offer = row;
        }
        return offer &&
               w().item(QStringLiteral("bubbleClickArea"), offer)->property("enabled").toBool();
    }
    static int row_of(const Uuid& conversation) {
        const QString id = QString::fromStdString(conversation.to_string());
        for (int i = 0; i < backend().conversation_count(); ++i) {
            if (backend().conversation_id_at(i) == id) return i;
        }
        return -1;
    }
    // Selects a conversation by a click on its row and waits until the window shows it.
    static void open_row(const std::function<bool(int)>& is_it,
                         const std::function<bool()>& shown) {
        int index = -1;
        for (int i = 0; i < backend().conversation_count(); ++i) {
            if (is_it(i)) index = i;
        }
        ASSERT_GE(index, 0);
        w().click(w().item(QStringLiteral("conversationRowArea"), w().conversation_row(index)));
        ASSERT_TRUE(wait_until(shown)) << backend().selected_title().toStdString();
        pump(100);
    }
    static void open_direct() {
        const QString id = QString::fromStdString(direct_.to_string());
        open_row([&](int i) { return backend().conversation_id_at(i) == id; },
                 [] {
                     return backend().message_count() > 0 &&
                            backend().message_plain_text(0) == QStringLiteral("привет");
                 });
    }
    static void open_group() {
        open_row([](int i) { return backend().conversation_title_at(i) == kGroupTitle; },
                 [] { return backend().selected_title() == kGroupTitle; });
    }

    static inline test::AlsaHome* alsa_ = nullptr;
    static inline SoundLog* sounds_ = nullptr;
    static inline Device* alice_ = nullptr;
    static inline Device* bob_ = nullptr;
    static inline DrivenWindow* window_ = nullptr;
    static inline Device* carol_ = nullptr;
    static inline const QString kGroupTitle = QStringLiteral("Группа звонка");
    static inline Uuid direct_;
};

TEST_F(CallWindow, AnOfferRingsInAndDeclineRejectsItThenTheFeedbackGoesAway) {
    ASSERT_NO_FATAL_FAILURE(ring_in());
    EXPECT_EQ(backend().call_phase(), QStringLiteral("incoming"));

    // The banner: the incoming look, the backend's detail, answer and decline.
    ASSERT_NE(banner(), nullptr);
    EXPECT_EQ(text("callBannerTitle"), QStringLiteral("Входящий защищённый звонок"));
    EXPECT_EQ(text("callBannerDetail"), backend().call_detail());
    EXPECT_TRUE(wait_until([] { return color_of(banner()) == QColor("#18362f"); }));
    EXPECT_TRUE(shown("callBannerAnswer"));
    EXPECT_EQ(accessible_name("callBannerEndArea"), QStringLiteral("Отклонить"));
    EXPECT_FALSE(shown("callBannerMute"));
    EXPECT_FALSE(shown("callBannerClose"));

    // The overlay over everything: answer and decline, no microphone before the call runs.
    ASSERT_NE(overlay(), nullptr);
    EXPECT_TRUE(wait_until([] { return color_of(overlay()) == QColor::fromRgba(0xf0172e32); }));
    EXPECT_EQ(text("callStatus"), QStringLiteral("Входящий аудиозвонок"));
    EXPECT_FALSE(shown("callPeerState"));
    EXPECT_TRUE(shown("callAnswerButton"));
    EXPECT_FALSE(shown("callMicButton"));
    EXPECT_EQ(accessible_name("callHangUpButtonArea"), QStringLiteral("Отклонить звонок"));
    EXPECT_TRUE(w().object(QStringLiteral("callHaloPulse"))->property("running").toBool());

    // The header button keeps offering a call of one's own while one rings in.
    EXPECT_EQ(accessible_name("headerCallButton"), QStringLiteral("Аудиозвонок"));
    EXPECT_TRUE(w().item(QStringLiteral("headerCallButton"))->property("enabled").toBool());

    // The ring sounds at once.
    EXPECT_TRUE(wait_until([] { return sounds_->count("call_ring") >= 1; }));

    // Declining rejects the offer; it does not start a call of its own.
    w().click(w().item(QStringLiteral("callHangUpButtonArea")));
    EXPECT_FALSE(backend().incoming_call());
    EXPECT_FALSE(backend().call_active());
    EXPECT_EQ(backend().call_phase(), QStringLiteral("declined"));
    EXPECT_EQ(backend().status(), QStringLiteral("Звонок отклонён"));
    EXPECT_EQ(overlay(), nullptr);
    ASSERT_NE(banner(), nullptr);
    EXPECT_EQ(text("callBannerDetail"), QStringLiteral("Вы отклонили входящий звонок"));
    EXPECT_TRUE(shown("callBannerClose"));
    EXPECT_FALSE(shown("callBannerEnd"));

    // Once the rejection is stored, the bubble says so and no longer answers.
    EXPECT_TRUE(after_sync([] { return newest_call_line() == QStringLiteral("Звонок отклонён"); }))
        << newest_call_line().toStdString();
    EXPECT_FALSE(newest_call_answerable());

    // The end sound plays once, and the feedback is dismissed on its own.
    EXPECT_TRUE(wait_until([] { return sounds_->count("call_end") == 1; }));
    EXPECT_TRUE(wait_until([] { return backend().call_phase() == QStringLiteral("idle"); }));
    EXPECT_EQ(banner(), nullptr);
    EXPECT_EQ(backend().call_detail(), QString());
    EXPECT_EQ(sounds_->count("call_end"), 1);
}

TEST_F(CallWindow, TheBannersDeclineRejectsAndItsCloseDismissesAtOnce) {
    const int ends = sounds_->count("call_end");
    ASSERT_NO_FATAL_FAILURE(ring_in());
    activate("callBannerEndArea");
    EXPECT_FALSE(backend().incoming_call());
    EXPECT_EQ(backend().call_phase(), QStringLiteral("declined"));
    EXPECT_EQ(backend().status(), QStringLiteral("Звонок отклонён"));
    ASSERT_TRUE(wait_until([&] { return sounds_->count("call_end") == ends + 1; }));

    w().click(w().item(QStringLiteral("callBannerCloseArea")));
    EXPECT_EQ(backend().call_phase(), QStringLiteral("idle"));
    EXPECT_EQ(banner(), nullptr);
}

// The banner's look follows the phase alone; the window never decides it. The phases are
// written to the backend as its call code does.
TEST_F(CallWindow, TheBannerShowsEachOutcome) {
    struct Case {
        const char* phase;
        QString title;
        const char* fill;
        const char* border;
        const char* sound;
    };
    const QString line = w().js(QStringLiteral("line")).value<QColor>().name();
    const Case cases[] = {
        {"missed", QStringLiteral("Не удалось дозвониться"), "#301f24", "#74414a", "call_end"},
        {"privacy_error", QStringLiteral("Ошибка приватности"), "#301f24", "#74414a", "error"},
        {"network_error", QStringLiteral("Ошибка соединения"), "#301f24", "#74414a", "error"},
        {"ended", QStringLiteral("Нет активного звонка"), "#172431", nullptr, "call_end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        const int before = sounds_->count(QString::fromLatin1(c.sound));
        backend().setCall_state(QStringLiteral("Нет активного звонка"));
        backend().setCall_detail(QString());
        backend().setCall_phase(QString::fromLatin1(c.phase));
        ASSERT_NE(banner(), nullptr);
        EXPECT_EQ(text("callBannerTitle"), c.title);
        EXPECT_EQ(text("callBannerDetail"), QStringLiteral("Микрофон включён"));
        EXPECT_TRUE(wait_until([&] {
            return color_of(banner()) == QColor(c.fill) &&
                   w().js(QStringLiteral("callBanner.border.color")).value<QColor>().name() ==
                       (c.border ? QString::fromLatin1(c.border) : line);
        }));
        EXPECT_TRUE(shown("callBannerClose"));
        EXPECT_EQ(overlay(), nullptr);
        EXPECT_TRUE(
            wait_until([&] { return sounds_->count(QString::fromLatin1(c.sound)) == before + 1; }));
        w().click(w().item(QStringLiteral("callBannerCloseArea")));
        EXPECT_EQ(banner(), nullptr);
        EXPECT_TRUE(wait_until(
            [] { return w().js(QStringLiteral("previousCallPhase")).toString() == "idle"; }));
    }
}

TEST_F(CallWindow, ReducedMotionStopsThePulses) {
    ASSERT_NO_FATAL_FAILURE(ring_in());
    QObject* halo = w().object(QStringLiteral("callHaloPulse"));
    QObject* ring = w().object(QStringLiteral("callRingPulse"));
    // The peer's speaking ring pulses only while the peer speaks.
    EXPECT_TRUE(halo->property("running").toBool());
    EXPECT_FALSE(ring->property("running").toBool());
    backend().setCall_peer_speaking(true);
    EXPECT_TRUE(ring->property("running").toBool());

    backend().setReduced_motion(true);
    EXPECT_FALSE(halo->property("running").toBool());
    EXPECT_FALSE(ring->property("running").toBool());
    EXPECT_EQ(w().item(QStringLiteral("callHalo"))->scale(), 1.0);
    EXPECT_EQ(w().item(QStringLiteral("callSpeakingRing"))->scale(), 1.0);
    EXPECT_EQ(w().item(QStringLiteral("callAvatar"))->scale(), 1.0);
    // The speaking colours still change at once.
    EXPECT_TRUE(wait_until([] {
        return w().item(QStringLiteral("callAvatar"))->property("avatarColor").value<QColor>() ==
               QColor("#34745f");
    }));

    backend().setReduced_motion(false);
    EXPECT_TRUE(halo->property("running").toBool());
    EXPECT_TRUE(ring->property("running").toBool());
    backend().setCall_peer_speaking(false);
    EXPECT_FALSE(ring->property("running").toBool());
}

// Answering from the bubble, the banner or the overlay starts the clock at 00:00, whatever
// the last call left on it; the running call then offers the microphone and the hang-up.
TEST_F(CallWindow, AnsweringStartsTheClockAtZero) {
    struct Way {
        const char* name;
        std::function<void()> answer;
    };
    const Way ways[] = {
        {"bubble",
         [] {
             QQuickItem* offer = nullptr;
             for (QQuickItem* row : w().rows(QStringLiteral("messageRow"))) {
                 if (backend().message_is_call_offer(row->property("index").toInt()))
                     offer = row;  // the newest one
             }
             ASSERT_NE(offer, nullptr);
             // The overlay covers the list while the offer rings, so no pointer reaches
             // the bubble; its click is delivered to the bubble's own area.
             QQuickItem* area = w().item(QStringLiteral("bubbleClickArea"), offer);
             ASSERT_NE(area, nullptr);
             ASSERT_TRUE(area->property("enabled").toBool());
             void* no_event = nullptr;
             ASSERT_TRUE(QMetaObject::invokeMethod(
                 area, "clicked", QGenericArgument("QQuickMouseEvent*", &no_event)));
             QCoreApplication::processEvents();
         }},
        {"banner", [] { activate("callBannerAnswerArea"); }},
        {"overlay", [] { w().click(w().item(QStringLiteral("callAnswerButtonArea"))); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const int ends = sounds_->count("call_end");
        w().js(QStringLiteral("callSeconds = 42"));
        ASSERT_NO_FATAL_FAILURE(ring_in());
        ASSERT_NO_FATAL_FAILURE(way.answer());
        ASSERT_TRUE(backend().call_active())
            << backend().status().toStdString() << " " << backend().call_phase().toStdString();
        EXPECT_FALSE(backend().incoming_call());
        EXPECT_EQ(w().js(QStringLiteral("callSeconds")).toInt(), 0);
        EXPECT_EQ(text("callStatus"), backend().call_state() + QStringLiteral(" · 00:00"));
        EXPECT_TRUE(wait_until([] { return text("callStatus").endsWith(" · 00:01"); }));

        // The running call: microphone and hang-up, the banner's mute and end.
        EXPECT_FALSE(shown("callAnswerButton"));
        EXPECT_FALSE(shown("callBannerAnswer"));
        EXPECT_TRUE(shown("callBannerMute"));
        EXPECT_EQ(accessible_name("callBannerEndArea"), QStringLiteral("Завершить"));
        EXPECT_EQ(accessible_name("callHangUpButtonArea"), QStringLiteral("Завершить звонок"));
        EXPECT_EQ(accessible_name("headerCallButton"), QStringLiteral("Завершить звонок"));
        EXPECT_EQ(text("callPeerState"), QStringLiteral("Собеседник не говорит"));
        w().click(w().item(QStringLiteral("callMicButtonArea")));
        EXPECT_TRUE(backend().call_muted());
        EXPECT_EQ(text("callPeerState"), QStringLiteral("Ваш микрофон выключен"));
        EXPECT_EQ(accessible_name("callMicButtonArea"), QStringLiteral("Включить микрофон"));
        EXPECT_EQ(accessible_name("callBannerMuteArea"), QStringLiteral("Включить микрофон"));

        // Hanging up ends the call; the clock stops with it and the end sounds once.
        w().click(w().item(QStringLiteral("callHangUpButtonArea")));
        EXPECT_TRUE(hanging_up_or_over()) << backend().call_phase().toStdString();
        ASSERT_TRUE(wait_until([] { return !backend().call_active(); }, 60000));
        EXPECT_EQ(overlay(), nullptr);
        EXPECT_EQ(backend().call_phase(), QStringLiteral("ended"));
        EXPECT_TRUE(wait_until([&] { return sounds_->count("call_end") == ends + 1; }));
        const int shown_seconds = w().js(QStringLiteral("callSeconds")).toInt();
        pump(1200);
        EXPECT_EQ(w().js(QStringLiteral("callSeconds")).toInt(), shown_seconds);
        w().click(w().item(QStringLiteral("callBannerCloseArea")));
        EXPECT_EQ(banner(), nullptr);
        // The bubble of the offer answered here tells the call is over.
        EXPECT_TRUE(after_sync([] {
            return newest_call_line() == QStringLiteral("Звонок завершён");
        })) << newest_call_line().toStdString();
        EXPECT_FALSE(newest_call_answerable());
    }
}

// While an offer rings in, the header button still offers a call of one's own and leaves
// it to the backend, which starts a separate outgoing call.
TEST_F(CallWindow, TheHeaderButtonWhileRingingInStartsACall) {
    ASSERT_NO_FATAL_FAILURE(ring_in());
    w().js(QStringLiteral("callSeconds = 42"));
    // The overlay lies over the header too: the keyboard reaches the button.
    activate("headerCallButton");
    ASSERT_TRUE(backend().call_active())
        << backend().status().toStdString() << " " << backend().call_phase().toStdString();
    EXPECT_EQ(backend().call_phase(), QStringLiteral("dialing"));
    EXPECT_EQ(w().js(QStringLiteral("callSeconds")).toInt(), 0);
    EXPECT_EQ(accessible_name("headerCallButton"), QStringLiteral("Завершить звонок"));
    const int rings = sounds_->count("call_ring");
    EXPECT_TRUE(wait_until([&] { return sounds_->count("call_ring") > rings; }));
    // The own offer's bubble waits for an answer.
    ASSERT_TRUE(after_sync([] {
        return backend().message_is_own(backend().message_count() - 1) &&
               backend().message_is_call_offer(backend().message_count() - 1);
    }));
    EXPECT_TRUE(wait_until([] { return newest_call_line() == QStringLiteral("Ожидаем ответа"); }))
        << newest_call_line().toStdString();
    // The header button now hangs up; once the hang-up is stored, the caller's bubble no
    // longer waits.
    activate("headerCallButton");
    EXPECT_TRUE(hanging_up_or_over()) << backend().call_phase().toStdString();
    ASSERT_TRUE(wait_until([] { return !backend().call_active(); }, 60000));
    EXPECT_TRUE(after_sync([] { return newest_call_line() == QStringLiteral("Звонок завершён"); }))
        << newest_call_line().toStdString();
}

// A call in a group fails at once with a privacy error; asking again gives the same phase,
// so the error sounds only once.
TEST_F(CallWindow, TheSameFailureTwiceSoundsOnce) {
    ASSERT_NO_FATAL_FAILURE(open_group());
    const int errors = sounds_->count("error");
    w().click(w().item(QStringLiteral("headerCallButton")));
    EXPECT_EQ(backend().call_phase(), QStringLiteral("privacy_error"));
    ASSERT_NE(banner(), nullptr);
    EXPECT_EQ(text("callBannerTitle"), QStringLiteral("Ошибка приватности"));
    EXPECT_EQ(text("callBannerDetail"), QStringLiteral("UUID собеседника недоступен"));
    EXPECT_TRUE(wait_until([] { return color_of(banner()) == QColor("#301f24"); }));
    ASSERT_TRUE(wait_until([&] { return sounds_->count("error") == errors + 1; }));
    w().click(w().item(QStringLiteral("headerCallButton")));
    EXPECT_EQ(backend().call_phase(), QStringLiteral("privacy_error"));
    pump(600);  // several turns of the phase watcher
    EXPECT_EQ(sounds_->count("error"), errors + 1);
    w().click(w().item(QStringLiteral("callBannerCloseArea")));
    ASSERT_NO_FATAL_FAILURE(open_direct());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    quorvel::test::TempDir data;
    quorvel::test::ScopedEnv local("LOCALAPPDATA", (data.path() / "lad").c_str());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
