// The read side of ChatBackend over real stores: start-up loading (without a Secret
// Service: see core/startup_keyring_test.cpp for the activated device), the row accessors, the
// list rebuild with its filters, selection, paging and call-offer detection, the reading
// position across a restart, and read marking.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/display_text.hpp"
#include "backend/reading/reading.hpp"
#include "backend/reading/views.hpp"
#include "backend/sync/sync.hpp"
#include "backend_test_support.hpp"
#include "chat_backend.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/conversations.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using quorvel::test::BackendOverStore;
using quorvel::test::ChangeCounter;
using quorvel::test::pump_for;
using quorvel::test::pump_until;
using quorvel::test::seed_id;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

const Uuid kUser = seed_id(1, 0xb0);
const Uuid kOwn = seed_id(1, 0xd0);
const Uuid kPeer = seed_id(2, 0xd0);
const Uuid kPeer2 = seed_id(3, 0xd0);

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 24 * 60 * kMinute;
// 10 May 2021, 09:05 in the tests' zone (UTC+3, set by the test's environment).
constexpr std::int64_t kMay10 = 1'620'626'700'000;

QString q(std::string_view text) { return qstring_from_utf8(text); }

std::string id_text(const Uuid& id) { return id.to_string(); }

std::vector<std::string> shown_texts(const ChatBackend& b) {
    std::vector<std::string> out;
    for (const auto& row : backend_state(b).messages) out.push_back(row.text);
    return out;
}

int row_of(const ChatBackend& b, const Uuid& conversation) {
    const auto& rows = backend_state(b).conversations;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].conversation_id == conversation) return static_cast<int>(i);
    }
    return -1;
}

// ---------------------------------------------------------------- start-up loading

class Startup : public BackendOverStore {};

TEST_F(Startup, LoadsTheAccountTheListAndTheFirstWindow) {
    const Uuid first = seed_id(1, 0xc0), second = seed_id(2, 0xc0);
    seed().account(kUser, kOwn, "  Алиса  ");
    seed().direct(second, "Второй", kOwn, kPeer, kMay10);
    seed().group(first, "Первый", {kOwn, kPeer, kPeer2}, kMay10);
    for (int i = 0; i < 3; ++i) seed().text(second, kPeer, "old " + std::to_string(i), kMay10 + i);
    for (int i = 0; i < 60; ++i) {
        seed().text(first, i % 2 ? kOwn : kPeer, "m" + std::to_string(i), kMay10 + kMinute + i);
    }
    seed().voice(first, kPeer, 3000, {1, 2, 3}, kMay10 + 2 * kMinute);
    seed().commit();

    ChatBackend& b = open();
    const ChatBackendState& state = backend_state(b);
    ASSERT_TRUE(state.store_path);
    EXPECT_EQ(*state.store_path, database_path());
    EXPECT_EQ(b.conversation_count(), 2);
    EXPECT_EQ(state.selected_conversation, first);  // the newest activity comes first
    EXPECT_EQ(b.selected_title(), QStringLiteral("Первый"));
    EXPECT_EQ(b.message_count(), 50);
    ASSERT_EQ(state.messages.size(), 50u);
    EXPECT_EQ(state.messages.back().content_kind, "voice");
    EXPECT_EQ(state.unfiltered_messages, state.messages);
    EXPECT_TRUE(state.messages.back().is_own == false && state.messages[48].is_own);
    EXPECT_EQ(b.device_id(), q(id_text(kOwn)));
    EXPECT_EQ(b.display_name(), QStringLiteral("  Алиса  "));
    // Without a Secret Service there is no session: the device counts as not activated.
    EXPECT_FALSE(b.activated());
    EXPECT_FALSE(b.e2ee_ready());
    EXPECT_FALSE(state.access_token);
    EXPECT_EQ(b.status(), QStringLiteral("Проверяем сервер…"));
    // The text rows are rendered once, right away.
    EXPECT_EQ(state.markdown_html_cache.size(), 49u);
    EXPECT_TRUE(state.markdown_html_cache.contains(state.messages.front().client_event_id));
    // 61 stored, 50 loaded: the list can reach the older ones before any rebuild.
    EXPECT_TRUE(b.has_older_messages());
    // What the first rebuild fills in is still empty, and nothing was emitted.
    EXPECT_EQ(b.selected_peer_id(), QString());
    EXPECT_EQ(b.safety_code(), QString());
    EXPECT_EQ(b.conversation_revision(), 0);
    EXPECT_EQ(b.message_revision(), 0);
    EXPECT_EQ(state.render_generation, 0u);
    EXPECT_FALSE(state.incoming_call_index);
}

// The first page says whether older messages are stored, as a rebuild would: the stored
// events and unsent outbox items against the rows read, counted before edits fold.
TEST_F(Startup, KnowsWhetherTheFirstConversationHasOlderMessages) {
    struct Case {
        const char* what;
        int texts;
        int edits;  // of the newest texts, each an event of its own
        int outbox;
        bool older;
    } cases[] = {
        {"one page exactly", 50, 0, 0, false},
        {"one more than a page", 51, 0, 0, true},
        {"a page with edits folded into fewer rows", 40, 10, 0, false},
        {"edits push the oldest text out of the page", 41, 10, 0, true},
        {"a page and the outbox beyond it", 50, 0, 2, false},
        {"a few", 3, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root_ / "Quorvel");
        {
            test::StoreSeeder seed(database_path());
            const Uuid chat = seed_id(1, 0xc0);
            seed.account(kUser, kOwn, "Алиса");
            seed.direct(chat, "Чат", kOwn, kPeer, kMay10);
            std::vector<Uuid> texts;
            for (int i = 0; i < c.texts; ++i)
                texts.push_back(seed.text(chat, kOwn, "t" + std::to_string(i), kMay10 + i));
            for (int i = 0; i < c.edits; ++i)
                seed.edit(chat, kOwn, texts[texts.size() - 1 - i], "e", kMay10 + kMinute + i);
            for (int i = 0; i < c.outbox; ++i)
                seed.outbox_text(chat, "o" + std::to_string(i), kMay10 + 2 * kMinute + i);
            seed.commit();
        }
        ChatBackend& b = open();
        EXPECT_EQ(b.has_older_messages(), c.older);
        // The first rebuild agrees, and so the flag does not change.
        ChangeCounter changes(b);
        refresh_views(b);
        EXPECT_EQ(b.has_older_messages(), c.older);
        EXPECT_EQ(changes.of("has_older_messages"), 0);
        close();
    }
}

TEST_F(Startup, WithoutAnAccountListsConversationsButNoMessages) {
    const Uuid conv = seed_id(1, 0xc0);
    seed().direct(conv, "Чат", kOwn, kPeer, kMay10);
    seed().text(conv, kPeer, "hello", kMay10);
    seed().commit();

    ChatBackend& b = open();
    EXPECT_EQ(b.status(), QStringLiteral("Проверяем сервер…"));
    EXPECT_FALSE(b.activated());
    EXPECT_EQ(b.conversation_count(), 1);
    EXPECT_EQ(b.selected_title(), QStringLiteral("Чат"));
    EXPECT_EQ(b.message_count(), 0);
    EXPECT_EQ(b.device_id(), QString());
    EXPECT_EQ(b.display_name(), QString());

    // Without an own device id the window stays empty at every rebuild; the list is there.
    refresh_views(b);
    EXPECT_EQ(b.conversation_count(), 1);
    EXPECT_EQ(b.message_count(), 0);
    EXPECT_TRUE(b.has_older_messages());  // one stored message, none loaded
}

TEST_F(Startup, SettingsFallBackToTheirDefaults) {
    struct Case {
        const char* key;
        const char* value;
        const char* property;
        QVariant expected;
    };
    const Case cases[] = {
        {"ui_voice_volume", "250", "voice_volume", 200},
        {"ui_voice_volume", "10", "voice_volume", 50},
        {"ui_voice_volume", "-5", "voice_volume", 50},
        {"ui_voice_volume", "+120", "voice_volume", 120},
        {"ui_voice_volume", "120", "voice_volume", 120},
        {"ui_voice_volume", "abc", "voice_volume", 100},
        {"ui_voice_volume", " 120", "voice_volume", 100},
        {"ui_voice_volume", "", "voice_volume", 100},
        {"ui_voice_volume", "2147483648", "voice_volume", 100},
        {"ui_voice_volume", "-2147483648", "voice_volume", 50},
        {"ui_language", "en", "language", QStringLiteral("en")},
        {"ui_language", "EN", "language", QStringLiteral("ru")},
        {"ui_language", "de", "language", QStringLiteral("ru")},
        {"ui_theme", "dark", "theme", QStringLiteral("dark")},
        {"ui_theme", "Dark", "theme", QStringLiteral("system")},
        {"ui_theme", "light", "theme", QStringLiteral("light")},
        {"ui_motion_mode", "reduced", "motion_mode", QStringLiteral("reduced")},
        {"ui_motion_mode", "reduced", "reduced_motion", true},
        {"ui_motion_mode", "Reduced", "motion_mode", QStringLiteral("system")},
        {"ui_motion_mode", "Reduced", "reduced_motion", false},
        {"ui_motion_mode", "full", "motion_mode", QStringLiteral("full")},
        {"ui_motion_mode", "full", "reduced_motion", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=\"" + c.value + "\"");
        std::filesystem::remove_all(root_ / "Quorvel");
        {
            quorvel::test::StoreSeeder fresh(database_path());
            fresh.setting(c.key, c.value);
        }
        ChatBackend& b = open();
        EXPECT_EQ(b.property(c.property), c.expected);
    }
    // Nothing stored at all.
    std::filesystem::remove_all(root_ / "Quorvel");
    ChatBackend& b = open();
    EXPECT_EQ(b.voice_volume(), 100);
    EXPECT_EQ(b.language(), QStringLiteral("ru"));
    EXPECT_EQ(b.theme(), QStringLiteral("system"));
    EXPECT_EQ(b.motion_mode(), QStringLiteral("system"));
    EXPECT_FALSE(b.reduced_motion());
}

// A database that cannot be opened: nothing is loaded, and nothing that reads the store
// changes anything afterwards.
TEST_F(Startup, UnopenableDatabaseLeavesEverythingEmpty) {
    std::filesystem::create_directories(database_path());  // a folder where the file belongs
    ChatBackend& b = open();
    EXPECT_EQ(b.status(), QStringLiteral("Не удалось открыть локальную базу"));
    EXPECT_FALSE(backend_state(b).store_path);
    EXPECT_EQ(b.voice_volume(), 100);
    EXPECT_EQ(b.theme(), QStringLiteral("system"));

    ChangeCounter changes(b);
    refresh_views(b);
    search_conversations(b, "x");
    select_conversation(b, 0);
    load_older_messages(b);
    save_message_position(b, 0, true);
    EXPECT_EQ(changes.total(), 0);
    EXPECT_EQ(backend_state(b).render_generation, 0u);
    EXPECT_EQ(backend_state(b).conversation_query, "x");
}

// ---------------------------------------------------------------- row accessors

class Accessors : public BackendOverStore {
  protected:
    // One conversation with a row of every kind, oldest first; the ids of some of them.
    void SetUp() override {
        BackendOverStore::SetUp();
        seed().account(kUser, kOwn, "me");
        seed().direct(conv, "Анна", kOwn, kPeer, kMay10 - kDay);
        seed().group(empty, "Группа", {kOwn, kPeer, kPeer2}, kMay10 - 3 * kDay);
        seed().text(conv, kPeer, "Привет, **мир**", kMay10);
        const Uuid draft = seed().text(conv, kOwn, "draft", kMay10 + 1);
        seed().edit(conv, kOwn, draft, "fixed", kMay10 + 2);
        voice = seed().voice(conv, kPeer, 4500, {5, 9, 13}, kMay10 + kMinute);
        seed().voice(conv, kOwn, 12000, {}, kMay10 + 2 * kMinute);
        seed().attachment(conv, kPeer, "../Отчёт за март.pdf", "application/pdf", 1572864,
                          kMay10 + kDay);
        seed().attachment(conv, kOwn, "photo.jpg", "image/jpeg", 348160, kMay10 + kDay + 1);
        seed().call_offer(conv, kPeer, seed_id(7, 0xca), kMay10, kMay10 + 60'000,
                          kMay10 + kDay + 2);
        seed().call_control(conv, kPeer, seed_id(7, 0xca), records::CallAction::hangup,
                            kMay10 + kDay + 3);
        seed().undecryptable(conv, kPeer, kMay10 + kDay + 4);
        seed().undecrypted(conv, kPeer, kMay10 + kDay + 5);
        seed().text(conv, kPeer, "РџСЂРёРІРµС‚, РєР°Рє РґРµР»Р°?", kMay10 + 3 * kDay);
        seed().commit();
        seed().outbox_text(conv, "queued", now_unix_ms());
    }

    const Uuid conv = seed_id(1, 0xc0);
    const Uuid empty = seed_id(2, 0xc0);
    Uuid voice;
};

TEST_F(Accessors, MessageRowsOfEveryKind) {
    ChatBackend& b = open();
    refresh_views(b);
    struct Row {
        const char* text;  // message_at
        bool own, pending, edited, is_voice, is_attachment, offer;
        const char* name;
        const char* size;
        const char* source;  // message_markdown_source
        const char* time;
        const char* day;  // message_day_label in Russian
    };
    const Row rows[] = {
        {"Привет, **мир**", false, false, false, false, false, false, "", "", "Привет, **мир**",
         "09:05", "10.05.2021"},
        {"fixed", true, false, true, false, false, false, "", "", "fixed", "09:05", ""},
        {"▶ Голосовое сообщение · 00:04", false, false, false, true, false, false, "", "", "",
         "09:06", ""},
        {"▶ Голосовое сообщение · 00:12", true, false, false, true, false, false, "", "", "",
         "09:07", ""},
        {"📎 ../Отчёт за март.pdf", false, false, false, false, true, false, "Отчёт за март.pdf",
         "1.5 MB", "", "09:05", "11.05.2021"},
        {"🖼 photo.jpg", true, false, false, false, true, false, "photo.jpg", "340.0 KB", "",
         "09:05", ""},
        {"☎ Входящий защищённый звонок · нажмите, чтобы ответить", false, false, false, false,
         false, true, "", "", "", "09:05", ""},
        {"Звонок завершён", false, false, false, false, false, false, "", "", "", "09:05", ""},
        {"Получено сообщение с ошибкой E2EE", false, false, false, false, false, false, "", "", "",
         "09:05", ""},
        // Not decrypted yet: its content kind reads "text", its text is the lock line.
        {"🔒 Ожидает расшифровки", false, false, false, false, false, false, "", "",
         "🔒 Ожидает расшифровки", "09:05", ""},
        // Repaired for display; the Markdown source stays as stored.
        {"Привет, как дела?", false, false, false, false, false, false, "", "",
         "РџСЂРёРІРµС‚, РєР°Рє РґРµР»Р°?", "09:05", "13.05.2021"},
        {"queued", true, true, false, false, false, false, "", "", "queued", nullptr, "Сегодня"},
    };
    ASSERT_EQ(b.message_count(), static_cast<int>(std::size(rows)));
    for (int i = 0; i < b.message_count(); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(b.message_at(i), q(r.text));
        EXPECT_EQ(b.message_is_own(i), r.own);
        EXPECT_EQ(b.message_is_pending(i), r.pending);
        EXPECT_EQ(b.message_is_edited(i), r.edited);
        EXPECT_EQ(b.message_is_voice(i), r.is_voice);
        EXPECT_EQ(b.message_is_attachment(i), r.is_attachment);
        EXPECT_EQ(b.message_is_call_offer(i), r.offer);
        EXPECT_EQ(b.message_attachment_name(i), q(r.name));
        EXPECT_EQ(b.message_attachment_size(i), q(r.size));
        EXPECT_EQ(b.message_markdown_source(i), q(r.source));
        EXPECT_EQ(
            b.message_event_id(i),
            q(id_text(backend_state(b).messages[static_cast<std::size_t>(i)].client_event_id)));
        if (r.time != nullptr) {
            EXPECT_EQ(b.message_time(i), q(r.time));
        }
        EXPECT_EQ(b.message_day_label(i), q(r.day));
    }
    EXPECT_TRUE(b.message_time(11).contains(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d$"))));

    // English day words only for exactly "en".
    set_language(b, QStringLiteral("en"));
    EXPECT_EQ(b.message_day_label(11), QStringLiteral("Today"));
    EXPECT_EQ(b.message_day_label(0), QStringLiteral("10.05.2021"));
    set_language(b, QStringLiteral("EN"));
    EXPECT_EQ(b.message_day_label(11), QStringLiteral("Сегодня"));

    // The waveform, repeated past its end; without one a steady made-up shape.
    EXPECT_EQ(b.message_voice_peak(2, 0), 5);
    EXPECT_EQ(b.message_voice_peak(2, 4), 9);
    EXPECT_EQ(b.message_voice_peak(2, -7), 5);
    EXPECT_EQ(b.message_voice_peak(3, 2), (2 * 11 + 3 * 7) % 18 + 4);
    EXPECT_EQ(b.message_voice_peak(0, 1), 11 % 18 + 4);
    EXPECT_EQ(b.message_voice_peak(-3, 1), 11 % 18 + 4);
    EXPECT_EQ(b.message_voice_peak(12, 0), 3);

    // Transcripts come from the store, keyed by the event.
    ASSERT_TRUE(store::save_voice_transcript(store::ClientStore{database_path()}, voice,
                                             "распознанный текст", now_unix_ms()));
    EXPECT_EQ(b.message_transcript(2), QStringLiteral("распознанный текст"));
    EXPECT_EQ(b.message_transcript(3), QString());
    EXPECT_EQ(b.message_transcript(99), QString());

    // The index rule: a negative index reads row 0, the row count reads nothing.
    EXPECT_EQ(b.message_at(-5), b.message_at(0));
    EXPECT_EQ(b.message_event_id(-1), b.message_event_id(0));
    EXPECT_EQ(b.message_day_label(-1), QStringLiteral("10.05.2021"));
    EXPECT_EQ(b.message_at(12), QString());
    EXPECT_EQ(b.message_time(12), QString());
    EXPECT_EQ(b.message_day_label(12), QString());
    EXPECT_EQ(b.message_event_id(12), QString());
    EXPECT_EQ(b.message_markdown_source(12), QString());
    EXPECT_FALSE(b.message_is_own(12) || b.message_is_pending(12) || b.message_is_edited(12) ||
                 b.message_is_voice(12) || b.message_is_attachment(12) ||
                 b.message_is_call_offer(12));
    EXPECT_EQ(b.message_attachment_name(std::numeric_limits<std::int32_t>::max()), QString());
}

TEST_F(Accessors, ConversationRows) {
    const Uuid mojibake = seed_id(3, 0xc0);
    seed().direct(mojibake, "РџСЂРёРІРµС‚ РјРёСЂ", kOwn, kPeer2, kMay10);
    seed().text(mojibake, kPeer2, "РўРµРєСЃС‚ вЂ” В«С†РёС‚Р°С‚Р°В»", now_unix_ms());
    seed().commit();
    ChatBackend& b = open();
    ASSERT_EQ(b.conversation_count(), 3);
    // Newest sequence first; the conversation without events last.
    EXPECT_EQ(b.conversation_id_at(0), q(id_text(mojibake)));
    EXPECT_EQ(b.conversation_id_at(1), q(id_text(conv)));
    EXPECT_EQ(b.conversation_id_at(2), q(id_text(empty)));

    EXPECT_EQ(b.conversation_title_at(0), QStringLiteral("РџСЂРёРІРµС‚ РјРёСЂ"));  // as stored
    EXPECT_EQ(b.conversation_preview_at(0), QStringLiteral("Текст — «цитата»"));
    EXPECT_TRUE(
        b.conversation_time_at(0).contains(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d$"))));
    EXPECT_EQ(b.conversation_unread_at(0), 1);

    EXPECT_EQ(b.conversation_title_at(1), QStringLiteral("Анна"));
    // The unsent item is the preview even though stored events are newer in sequence.
    EXPECT_EQ(b.conversation_preview_at(1), QStringLiteral("queued"));
    // Peer rows that count: text, voice, attachment, offer, undecryptable, undecrypted, text.
    EXPECT_EQ(b.conversation_unread_at(1), 7);
    EXPECT_EQ(b.conversation_time_at(1), QStringLiteral("13.05.2021"));

    EXPECT_EQ(b.conversation_title_at(2), QStringLiteral("Группа"));
    EXPECT_EQ(b.conversation_preview_at(2), QStringLiteral("Новый диалог"));
    EXPECT_EQ(b.conversation_time_at(2), QStringLiteral("07.05.2021"));  // its creation
    EXPECT_EQ(b.conversation_unread_at(2), 0);

    EXPECT_EQ(b.conversation_title_at(-4), b.conversation_title_at(0));
    EXPECT_EQ(b.conversation_title_at(3), QString());
    EXPECT_EQ(b.conversation_preview_at(3), QString());
    EXPECT_EQ(b.conversation_id_at(3), QString());
    EXPECT_EQ(b.conversation_time_at(3), QString());
    EXPECT_EQ(b.conversation_unread_at(3), 0);

    backend_state_mut(b).conversations[2].unread_count = 3'000'000'000u;
    EXPECT_EQ(b.conversation_unread_at(2), std::numeric_limits<std::int32_t>::max());
}

// ---------------------------------------------------------------- the list rebuild

class Views : public BackendOverStore {
  protected:
    void SetUp() override {
        BackendOverStore::SetUp();
        seed().account(kUser, kOwn, "me");
    }
    // A direct conversation with `count` texts "<prefix> N" from the peer, oldest first;
    // their event ids.
    std::vector<Uuid> conversation_with(const Uuid& conversation, std::string_view title, int count,
                                        std::string_view prefix = "message",
                                        const Uuid& peer = kPeer) {
        seed().direct(conversation, title, kOwn, peer, kMay10);
        std::vector<Uuid> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(seed().text(conversation, peer,
                                      std::string(prefix) + " " + std::to_string(i),
                                      kMay10 + i * kMinute));
        }
        seed().commit();
        return ids;
    }
};

TEST_F(Views, EveryRebuildMovesBothRevisionsAndCountsSignalOnlyChanges) {
    conversation_with(seed_id(1, 0xc0), "A", 10);
    conversation_with(seed_id(2, 0xc0), "B", 3);
    ChatBackend& b = open();
    ChangeCounter changes(b);
    for (int round = 1; round <= 2; ++round) {
        refresh_views(b);
        EXPECT_EQ(b.conversation_revision(), round);
        EXPECT_EQ(b.message_revision(), round);
        EXPECT_EQ(backend_state(b).render_generation, static_cast<std::uint64_t>(round));
    }
    EXPECT_EQ(changes.of("conversation_revision"), 2);
    EXPECT_EQ(changes.of("message_revision"), 2);
    EXPECT_EQ(changes.of("conversation_count"), 0);  // as loaded at start
    EXPECT_EQ(changes.of("message_count"), 0);
    EXPECT_EQ(changes.of("has_older_messages"), 0);
    EXPECT_EQ(changes.of("selected_title"), 0);
    // The direct conversation's peer appears at the first rebuild, once.
    EXPECT_EQ(changes.of("selected_peer_id"), 1);
    EXPECT_EQ(b.selected_peer_id(), q(id_text(kPeer)));
    // Without a session there is no safety code.
    EXPECT_EQ(b.safety_code(), QString());

    // The cache is emptied by the rebuild and filled by its render, which moves the message
    // revision once more.
    EXPECT_TRUE(backend_state(b).markdown_html_cache.empty());
    ASSERT_TRUE(pump_until([&] { return !backend_state(b).markdown_html_cache.empty(); }));
    EXPECT_EQ(b.message_revision(), 3);
    EXPECT_EQ(backend_state(b).markdown_html_cache.size(), 3u);

    // Two rebuilds in a row: only the second one's render is applied.
    refresh_views(b);
    refresh_views(b);
    ASSERT_TRUE(pump_until([&] { return !backend_state(b).markdown_html_cache.empty(); }));
    pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(b.message_revision(), 6);
    EXPECT_EQ(b.conversation_revision(), 4);
}

TEST_F(Views, RevisionsWrapAround) {
    conversation_with(seed_id(1, 0xc0), "A", 1);
    ChatBackend& b = open();
    set_conversation_revision(b, std::numeric_limits<std::int32_t>::max());
    refresh_views(b);
    EXPECT_EQ(b.conversation_revision(), std::numeric_limits<std::int32_t>::min());
}

TEST_F(Views, SelectionFollowsTheConversationThroughReorderAndFilters) {
    const Uuid alpha = seed_id(1, 0xc0), beta = seed_id(2, 0xc0), gamma = seed_id(3, 0xc0);
    conversation_with(alpha, "Alpha", 2, "alpha");
    conversation_with(beta, "Beta", 2, "встреча в Четверг");
    conversation_with(gamma, "Gamma", 2, "gamma");
    ChatBackend& b = open();
    ASSERT_EQ(row_of(b, gamma), 0);
    ASSERT_EQ(row_of(b, beta), 1);

    select_conversation(b, 1);
    EXPECT_EQ(b.selected_title(), QStringLiteral("Beta"));
    EXPECT_EQ(backend_state(b).selected_conversation, beta);

    // A new message moves Alpha to the top; the selection stays with Beta, now row 2.
    seed().text(alpha, kPeer, "news", kMay10 + kDay);
    seed().commit();
    refresh_views(b);
    EXPECT_EQ(row_of(b, alpha), 0);
    EXPECT_EQ(row_of(b, beta), 2);
    EXPECT_EQ(backend_state(b).selected_conversation, beta);
    EXPECT_EQ(b.selected_title(), QStringLiteral("Beta"));
    EXPECT_EQ(shown_texts(b),
              (std::vector<std::string>{"встреча в Четверг 0", "встреча в Четверг 1"}));

    // A filter by preview, in any case, keeps Beta selected.
    search_conversations(b, "  ЧЕТВЕРГ ");
    EXPECT_EQ(b.conversation_count(), 1);
    EXPECT_EQ(b.selected_title(), QStringLiteral("Beta"));
    // A filter that hides it selects the first match, which stays after the filter goes.
    search_conversations(b, "gam");
    EXPECT_EQ(b.conversation_count(), 1);
    EXPECT_EQ(b.selected_title(), QStringLiteral("Gamma"));
    search_conversations(b, "");
    EXPECT_EQ(b.conversation_count(), 3);
    EXPECT_EQ(backend_state(b).selected_conversation, gamma);
    EXPECT_EQ(backend_state(b).conversation_query, "");

    // Nothing matches: nothing selected, nothing shown.
    search_conversations(b, "zzz");
    EXPECT_EQ(b.conversation_count(), 0);
    EXPECT_EQ(b.message_count(), 0);
    EXPECT_FALSE(b.has_older_messages());
    EXPECT_EQ(b.selected_title(), QString());
    EXPECT_EQ(b.selected_peer_id(), QString());
    EXPECT_EQ(b.safety_code(), QString());
    EXPECT_FALSE(backend_state(b).selected_conversation);
    select_conversation(b, 0);  // no such row: nothing
    EXPECT_FALSE(backend_state(b).selected_conversation);
}

// The window reacts to the rebuild's signals synchronously; a handler that rebuilds again
// (here: a click handled in the middle) must not be undone by the rest of the outer rebuild.
TEST_F(Views, ARebuildFromInsideASignalIsNotOverwritten) {
    const Uuid older = seed_id(1, 0xc0), newer = seed_id(2, 0xc0);
    conversation_with(older, "Older", 2);
    conversation_with(newer, "Newer", 2, "message", kPeer2);
    ChatBackend& b = open();
    ASSERT_EQ(backend_state(b).selected_conversation, newer);
    bool clicked = false;
    QObject::connect(&b, &ChatBackend::conversation_revisionChanged, [&] {
        if (clicked) return;
        clicked = true;
        select_conversation(b, row_of(b, older));
    });
    refresh_views(b);
    ASSERT_TRUE(clicked);
    EXPECT_EQ(backend_state(b).selected_conversation, older);
    EXPECT_EQ(b.selected_title(), QStringLiteral("Older"));
    EXPECT_EQ(b.selected_peer_id(), q(id_text(kPeer)));
    EXPECT_EQ(backend_state(b).messages.front().text, "message 0");
    EXPECT_EQ(backend_state(b).messages.front().sender_device_id, kPeer);
}

// The flag of older messages too: a handler that rebuilds with a wider window (all 60
// messages) leaves it false, and the outer rebuild, which read 50 of them, must not set it.
TEST_F(Views, ARebuildFromInsideASignalKeepsItsFlagOfOlderMessages) {
    conversation_with(seed_id(1, 0xc0), "Sixty", 60);
    ChatBackend& b = open();
    bool widened = false;
    QObject::connect(&b, &ChatBackend::message_revisionChanged, [&] {
        if (widened) return;
        widened = true;
        backend_state_mut(b).message_window = 100;
        refresh_views(b);
    });
    refresh_views(b);
    ASSERT_TRUE(widened);
    EXPECT_EQ(b.message_count(), 60);
    EXPECT_FALSE(b.has_older_messages());
}

TEST_F(Views, MessageSearchExactFuzzyAndCleared) {
    const Uuid conv = seed_id(1, 0xc0);
    seed().direct(conv, "C", kOwn, kPeer, kMay10);
    for (int i = 0; i < 120; ++i) {
        seed().text(conv, kPeer, i == 110 ? "Встреча в четверг" : "message " + std::to_string(i),
                    kMay10 + i);
    }
    seed().commit();
    ChatBackend& b = open();
    refresh_views(b);
    ASSERT_EQ(b.message_count(), 50);
    ChangeCounter changes(b);

    search_messages(b, "   ", true);
    EXPECT_EQ(backend_state(b).message_query, "   ");
    EXPECT_FALSE(b.message_search_active());
    EXPECT_EQ(b.message_count(), 50);

    search_messages(b, "ВСТРЕЧА", false);
    EXPECT_TRUE(b.message_search_active());
    EXPECT_EQ(shown_texts(b), std::vector<std::string>{"Встреча в четверг"});
    search_messages(b, "встрча", false);
    EXPECT_EQ(b.message_count(), 0);
    search_messages(b, "встрча", true);
    EXPECT_EQ(b.message_count(), 1);
    EXPECT_EQ(changes.of("message_search_active"), 1);

    // Nothing matches, yet older messages exist: the flag compares the whole window.
    search_messages(b, "nothing-here", false);
    EXPECT_EQ(b.message_count(), 0);
    EXPECT_TRUE(b.has_older_messages());

    // The search applies to the next selected conversation too.
    select_conversation(b, 0);
    EXPECT_EQ(b.message_count(), 0);

    clear_message_search(b);
    EXPECT_FALSE(b.message_search_active());
    EXPECT_FALSE(backend_state(b).message_search_fuzzy);
    EXPECT_EQ(backend_state(b).message_query, "");
    EXPECT_EQ(b.message_count(), 50);
    EXPECT_EQ(changes.of("message_search_active"), 2);
}

// The message count includes edit events, so the window is compared before its edits fold.
TEST_F(Views, OlderMessagesCountTheRowsBeforeEditsFold) {
    const Uuid edited = seed_id(1, 0xc0), plain = seed_id(2, 0xc0);
    seed().direct(edited, "Edited", kOwn, kPeer, kMay10);
    for (int i = 0; i < 30; ++i) {
        const Uuid target = seed().text(edited, kOwn, "text " + std::to_string(i), kMay10 + 2 * i);
        if (i % 3 == 0)
            seed().edit(edited, kOwn, target, "edited " + std::to_string(i), kMay10 + 2 * i + 1);
    }
    seed().commit();
    conversation_with(plain, "Plain", 60);
    ChatBackend& b = open();

    select_conversation(b, row_of(b, edited));
    EXPECT_EQ(b.message_count(), 30);  // 40 stored events, 10 of them edits
    EXPECT_FALSE(b.has_older_messages());
    EXPECT_EQ(b.message_at(0), QStringLiteral("edited 0"));

    select_conversation(b, row_of(b, plain));
    EXPECT_EQ(b.message_count(), 50);
    EXPECT_TRUE(b.has_older_messages());
    load_older_messages(b);
    EXPECT_EQ(backend_state(b).message_window, 100u);
    EXPECT_EQ(b.message_count(), 60);
    EXPECT_FALSE(b.has_older_messages());
    // Nothing older: the window and the views stay as they are.
    const int revision = b.conversation_revision();
    load_older_messages(b);
    EXPECT_EQ(backend_state(b).message_window, 100u);
    EXPECT_EQ(b.conversation_revision(), revision);
}

TEST_F(Views, PagingThroughAHundredThousandMessages) {
    const Uuid big = seed_id(1, 0xc0);
    const std::vector<Uuid> ids = conversation_with(big, "Big", 100'000);
    ChatBackend& b = open();
    EXPECT_EQ(b.message_count(), 50);
    refresh_views(b);
    EXPECT_TRUE(b.has_older_messages());
    EXPECT_EQ(backend_state(b).messages.front().client_event_id, ids[100'000 - 50]);

    for (int page = 2; page <= 10; ++page) {
        load_older_messages(b);
        EXPECT_EQ(b.message_count(), 50 * page);
    }
    EXPECT_EQ(backend_state(b).messages.front().client_event_id, ids[100'000 - 500]);
    EXPECT_EQ(backend_state(b).messages.back().client_event_id, ids.back());
    EXPECT_EQ(b.message_at(0), QStringLiteral("message 99500"));

    // The window grows on, the store still gives the newest 500.
    load_older_messages(b);
    EXPECT_EQ(backend_state(b).message_window, 550u);
    EXPECT_EQ(b.message_count(), 500);
    EXPECT_TRUE(b.has_older_messages());

    backend_state_mut(b).message_window = std::numeric_limits<std::uint64_t>::max() - 10;
    load_older_messages(b);
    EXPECT_EQ(backend_state(b).message_window, std::numeric_limits<std::uint64_t>::max());
    load_older_messages(b);
    EXPECT_EQ(backend_state(b).message_window, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(b.message_count(), 500);
}

TEST_F(Views, IncomingOfferIsFoundInTheWholeWindow) {
    const Uuid conv = seed_id(1, 0xc0), call = seed_id(9, 0xca);
    conversation_with(conv, "C", 5, "before");
    const std::int64_t now = now_unix_ms();
    seed().call_offer(conv, kPeer, call, now, now + 60'000, now);
    seed().text(conv, kPeer, "after the offer", now + 1);
    seed().commit();
    ChatBackend& b = open();
    refresh_views(b);
    EXPECT_TRUE(b.incoming_call());
    EXPECT_EQ(backend_state(b).incoming_call_index, 5);
    EXPECT_EQ(b.call_phase(), QStringLiteral("incoming"));
    EXPECT_EQ(b.call_detail(), QStringLiteral("Ключ звонка получен через E2EE-канал"));

    // A search that hides the offer does not hide the call; there is just no row to answer.
    search_messages(b, "after", false);
    EXPECT_EQ(b.message_count(), 1);
    EXPECT_TRUE(b.incoming_call());
    EXPECT_FALSE(backend_state(b).incoming_call_index);
    // One that shows it points at its row among those shown.
    search_messages(b, "входящий", false);
    EXPECT_EQ(b.message_count(), 1);
    EXPECT_EQ(backend_state(b).incoming_call_index, 0);
    clear_message_search(b);

    // During a call nothing is incoming and the call's phase is left alone.
    set_call_active(b, true);
    set_call_phase(b, QStringLiteral("connected"));
    refresh_views(b);
    EXPECT_FALSE(b.incoming_call());
    EXPECT_FALSE(backend_state(b).incoming_call_index);
    EXPECT_EQ(b.call_phase(), QStringLiteral("connected"));

    // The peer hangs up: the offer is closed, and the phase is the call code's business.
    set_call_active(b, false);
    seed().call_control(conv, kPeer, call, records::CallAction::hangup, now + 2);
    seed().commit();
    refresh_views(b);
    EXPECT_FALSE(b.incoming_call());
    EXPECT_EQ(b.call_phase(), QStringLiteral("connected"));
}

// What became of each call offer in the window: the newest control record of the same
// call after it decides, from either side; records of other calls or other conversations,
// and rows hidden by a search, change nothing.
TEST_F(Views, CallOutcomeIsTheNewestControlRecordOfTheSameCall) {
    const Uuid conv = seed_id(1, 0xc0), other_conv = seed_id(2, 0xc0);
    const Uuid open_call = seed_id(1, 0xca), ended = seed_id(2, 0xca), declined = seed_id(3, 0xca),
               answered = seed_id(4, 0xca), elsewhere = seed_id(5, 0xca);
    conversation_with(other_conv, "Other", 1);
    conversation_with(conv, "C", 1, "before");
    const std::int64_t at = kMay10 + kDay;
    using records::CallAction;
    seed().call_offer(conv, kPeer, open_call, at, at + 60'000, at);
    seed().call_offer(conv, kOwn, ended, at, at + 60'000, at + 1);
    seed().call_control(conv, kPeer, ended, CallAction::answer, at + 2);
    seed().call_offer(conv, kPeer, declined, at, at + 60'000, at + 3);
    seed().call_control(conv, kOwn, declined, CallAction::reject, at + 4);
    seed().call_offer(conv, kPeer, answered, at, at + 60'000, at + 5);
    seed().call_control(conv, kOwn, answered, CallAction::answer, at + 6);
    seed().call_offer(conv, kPeer, elsewhere, at, at + 60'000, at + 7);
    // Records in this conversation that name the call in another conversation, or another
    // call, close nothing.
    seed().event(conv, kPeer, "call_hangup",
                 test::call_control_body(other_conv, elsewhere, CallAction::hangup), at + 8);
    seed().event(conv, kPeer, "call_hangup",
                 test::call_control_body(conv, seed_id(9, 0xca), CallAction::hangup), at + 9);
    seed().call_control(conv, kOwn, ended, CallAction::hangup, at + 10);
    seed().text(conv, kPeer, "after the calls", at + 11);
    seed().commit();

    ChatBackend& b = open();
    select_conversation(b, row_of(b, conv));
    const auto outcome_of_call = [&](const Uuid& call) {
        const auto& rows = backend_state(b).messages;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].content_kind == "call_offer" &&
                as_text(rows[i].body).find(call.to_string()) != std::string::npos)
                return b.message_call_outcome(static_cast<std::int32_t>(i)).toStdString();
        }
        return std::string("<no offer row>");
    };
    EXPECT_EQ(outcome_of_call(open_call), "");
    EXPECT_EQ(outcome_of_call(ended), "hangup") << "the newer hang-up follows the answer";
    EXPECT_EQ(outcome_of_call(declined), "reject");
    EXPECT_EQ(outcome_of_call(answered), "answer");
    EXPECT_EQ(outcome_of_call(elsewhere), "");
    // Rows that are not offers, and indexes past the end, have none.
    EXPECT_EQ(b.message_call_outcome(0), QString()) << "the text before the calls";
    EXPECT_EQ(b.message_call_outcome(b.message_count()), QString());

    // A search that shows the offer but hides the records that closed it.
    search_messages(b, "входящий", false);
    ASSERT_GT(b.message_count(), 0);
    EXPECT_EQ(outcome_of_call(ended), "hangup");
    EXPECT_EQ(outcome_of_call(declined), "reject");
    clear_message_search(b);
}

TEST_F(Views, SelectedConversationIdFollowsTheSelection) {
    const Uuid older = seed_id(1, 0xc0), newer = seed_id(2, 0xc0);
    conversation_with(older, "Older", 2);
    conversation_with(newer, "Newer", 2, "newer", kPeer2);
    ChatBackend& b = open();
    EXPECT_EQ(b.selected_conversation_id(),
              q(id_text(backend_state(b).conversations[0].conversation_id)));
    select_conversation(b, row_of(b, older));
    EXPECT_EQ(b.selected_conversation_id(), q(id_text(older)));
    // A filter that hides the selected conversation moves the selection; one that shows
    // nothing leaves none.
    search_conversations(b, "Newer");
    EXPECT_EQ(b.selected_conversation_id(), q(id_text(newer)));
    search_conversations(b, "nothing like it");
    EXPECT_EQ(b.selected_conversation_id(), QString());
}

// ---------------------------------------------------------------- reading position

TEST_F(Views, ReadingPositionSurvivesARestart) {
    const Uuid first = seed_id(1, 0xc0), chat = seed_id(2, 0xc0);
    const std::vector<Uuid> ids = conversation_with(chat, "Chat", 200);
    conversation_with(first, "First", 3);  // newer: row 0
    const store::ClientStore store{database_path()};
    const auto stored_anchor = [&] {
        return store::get_client_metadata(store, store::chat_anchor_key(chat)).value();
    };

    ChatBackend& b = open();
    EXPECT_EQ(b.restore_message_index(), -1);
    save_message_position(b, 2, false);  // the first conversation, selected at start
    EXPECT_EQ(store::get_client_metadata(store, store::chat_anchor_key(first)).value(),
              id_text(backend_state(b).messages.back().client_event_id));

    select_conversation(b, row_of(b, chat));
    EXPECT_EQ(b.restore_message_index(), -1);
    ASSERT_EQ(b.message_count(), 50);  // ids[150..199]
    save_message_position(b, 10, false);
    EXPECT_EQ(stored_anchor(), id_text(ids[160]));
    EXPECT_EQ(b.restore_message_index(), 10);

    // A new process over the same data: the position comes back when the chat is opened.
    ChatBackend& again = open();
    EXPECT_EQ(again.restore_message_index(), -1);
    select_conversation(again, row_of(again, chat));
    EXPECT_EQ(backend_state(again).message_window, 50u);  // 40 events from the anchor + 10
    EXPECT_EQ(again.restore_message_index(), 10);

    // Further back: 120 events from the anchor on open a window of 130.
    load_older_messages(again);
    load_older_messages(again);
    ASSERT_EQ(again.message_count(), 150);  // ids[50..199]
    save_message_position(again, 30, false);
    EXPECT_EQ(stored_anchor(), id_text(ids[80]));
    ChatBackend& third = open();
    select_conversation(third, row_of(third, chat));
    EXPECT_EQ(backend_state(third).message_window, 130u);
    EXPECT_EQ(third.message_count(), 130);
    EXPECT_EQ(third.restore_message_index(), 10);

    // At the bottom: "end", whatever the index.
    save_message_position(third, 5, true);
    EXPECT_EQ(stored_anchor(), "end");
    EXPECT_EQ(third.restore_message_index(), -1);
    save_message_position(third, 9999, false);  // no such row
    EXPECT_EQ(stored_anchor(), "end");
    ChatBackend& fourth = open();
    select_conversation(fourth, row_of(fourth, chat));
    EXPECT_EQ(backend_state(fourth).message_window, 50u);
    EXPECT_EQ(fourth.restore_message_index(), -1);

    // An anchor the store does not know opens the usual window and is not found.
    const Uuid unknown = Uuid::new_v4();
    ASSERT_TRUE(store::set_client_metadata(store, store::chat_anchor_key(chat), id_text(unknown)));
    select_conversation(fourth, row_of(fourth, chat));
    EXPECT_EQ(backend_state(fourth).message_window, 50u);
    EXPECT_EQ(backend_state(fourth).saved_message_position, unknown);
    EXPECT_EQ(fourth.restore_message_index(), -1);
}

// ---------------------------------------------------------------- read marking

TEST_F(Views, ReadMarkingOnlyForAReaderAtTheTailOfTheShownConversation) {
    const Uuid a = seed_id(1, 0xc0), bee = seed_id(2, 0xc0), c = seed_id(3, 0xc0);
    const std::vector<Uuid> a_ids = conversation_with(a, "A", 5, "a");
    const std::vector<Uuid> b_ids = conversation_with(bee, "B", 3, "b", kPeer2);
    ChatBackend& b = open();
    select_conversation(b, row_of(b, a));
    ASSERT_EQ(b.conversation_unread_at(row_of(b, a)), 5);
    const QString last = q(id_text(a_ids.back()));
    const auto unread_a = [&] { return b.conversation_unread_at(row_of(b, a)); };

    const int revision = b.conversation_revision();
    b.mark_selected_read_through(last, false);  // not resting at the tail
    b.set_app_visible(false);
    b.mark_selected_read_through(last, true);  // window hidden
    b.set_app_visible(true);
    search_messages(b, "a", false);
    b.mark_selected_read_through(last, true);  // a search narrows the rows
    clear_message_search(b);
    const int after_search = b.conversation_revision();
    EXPECT_EQ(after_search, revision + 2);
    b.mark_selected_read_through(q(id_text(a_ids[3])), true);  // not the last row
    b.mark_selected_read_through(QStringLiteral("not-an-id"), true);
    b.mark_selected_read_through(QString(), true);
    EXPECT_EQ(b.conversation_revision(), after_search);
    EXPECT_EQ(unread_a(), 5);

    b.mark_selected_read_through(last, true);
    EXPECT_EQ(b.conversation_revision(), after_search + 1);
    EXPECT_EQ(unread_a(), 0);
    EXPECT_EQ(b.conversation_unread_at(row_of(b, bee)), 3);
    b.mark_selected_read_through(last, true);  // nothing new: no rebuild
    EXPECT_EQ(b.conversation_revision(), after_search + 1);

    // The last row still in the outbox: the newest stored row before it is the anchor.
    seed().text(a, kPeer, "one more", kMay10 + kDay);
    seed().commit();
    const Uuid queued = seed().outbox_text(a, "my reply", now_unix_ms());
    refresh_views(b);
    ASSERT_EQ(unread_a(), 1);
    b.mark_selected_read_through(q(id_text(queued)), true);
    EXPECT_EQ(unread_a(), 0);

    // Reading follows the shown conversation, not a row: select B, let a new conversation
    // push it down, then read B's tail.
    select_conversation(b, row_of(b, bee));
    seed().direct(c, "C", kOwn, kPeer, kMay10);
    seed().text(c, kPeer, "hi", kMay10 + 2 * kDay);
    seed().text(a, kPeer, "and again", kMay10 + 2 * kDay);
    seed().commit();
    refresh_views(b);
    ASSERT_EQ(row_of(b, bee), 2);
    b.mark_selected_read_through(q(id_text(b_ids.back())), true);
    EXPECT_EQ(b.conversation_unread_at(row_of(b, bee)), 0);
    EXPECT_EQ(b.conversation_unread_at(row_of(b, a)), 1);
    EXPECT_EQ(b.conversation_unread_at(row_of(b, c)), 1);
}

}  // namespace
