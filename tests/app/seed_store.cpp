/*
 * Builds a client store full of invented conversations through the store's own API. StoreSeeder
 * writes the account, settings, conversations and outbox items at once, but only collects events
 * and their readable contents in memory until commit() stores them, so anything that refers to a
 * stored event has to come after commit(). seed_demo_store plans every message as a deferred step
 * with a time, sorts the steps, runs them so that event numbers rise with time, commits, and then
 * sets read marks and queues one unsent message. Store failures leave these functions as
 * std::runtime_error.
 */
#include "seed_store.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>
#include <utility>

#include "quorvel/base/base64.hpp"
#include "quorvel/base/datetime.hpp"
#include "quorvel/base/hex.hpp"
#include "quorvel/records/content.hpp"
#include "quorvel/records/session.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/outbox.hpp"
#include "quorvel/store/sqlite.hpp"

namespace quorvel::test {

namespace {

// Turns a failed Status into an exception whose text starts with the step that failed, so the
// seeding code can run straight through without passing errors back.
void check(const Status& status, std::string_view what) {
    if (!status) throw std::runtime_error(std::string(what) + ": " + status.error().full());
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// 32 zero bytes in the unpadded standard base64 the content records use for keys.
std::string zero_key() {
    // 32 bytes encode to 43 base64 characters once the padding is left out.
    const std::array<std::uint8_t, 32> zeros{};
    return encode_base64_unpadded(zeros);
}

std::string zero_nonce() {
    // 24 bytes divide evenly into groups of three, so this gives 32 characters and would need no
    // padding anyway.
    const std::array<std::uint8_t, 24> zeros{};
    return encode_base64_unpadded(zeros);
}

std::string zero_digest() {
    // The digest is written in hex, not base64 like the key and nonce: 32 bytes become 64 digits.
    const std::array<std::uint8_t, 32> zeros{};
    return hex_encode(zeros);
}

// JSON string literal of UTF-8 text.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Plain char may be signed. Without the cast, the bytes of non-ASCII UTF-8 text would be
        // negative, pass the test for control characters below and be escaped one by one.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            static const char* digits = "0123456789abcdef";
            out += "\\u00";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else {
            // Bytes from 0x80 up pass through unchanged, so multi-byte characters stay whole. The
            // text is not checked for valid UTF-8.
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

// Makes a repeatable id: the same number and family give the same id on every run, and different
// families cannot collide because the family fills byte 0. This lets seed_demo_store name a
// conversation again later without keeping its id.
Uuid seed_id(std::uint32_t n, std::uint8_t family) {
    Uuid u;
    u.bytes[0] = family;
    // Bytes 6 and 8 carry the version 4 and variant bits of a standard UUID, so the id has the
    // form of a random one.
    u.bytes[6] = 0x40;
    u.bytes[8] = 0x80;
    // The number goes into the last four bytes, high byte first: 1001 (0x3e9) is stored as 00 00
    // 03 e9.
    u.bytes[12] = static_cast<std::uint8_t>(n >> 24);
    u.bytes[13] = static_cast<std::uint8_t>(n >> 16);
    u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    u.bytes[15] = static_cast<std::uint8_t>(n);
    return u;
}

// Only the text is escaped, since the printed id holds no character that JSON would need escaped.
// The new text a"b is written as "text":"a\"b".
Bytes edit_body(const Uuid& target, std::string_view text) {
    return bytes_of(R"({"target":")" + target.to_string() + R"(","text":)" + json_string(text) +
                    "}");
}

// The content repeats the conversation and event ids of the event that carries it. The caller
// therefore has to choose the event id first and pass the same one here and to event().
Bytes voice_body(const Uuid& conversation, const Uuid& event, std::uint32_t duration_ms,
                 std::vector<std::uint8_t> waveform) {
    records::VoiceNoteContent note;
    note.version = 1;
    note.blob_id = Uuid::new_v4();
    note.conversation_id = conversation;
    note.client_event_id = event;
    note.mime = "audio/ogg";
    note.duration_ms = duration_ms;
    note.waveform = std::move(waveform);
    // The sizes are derived from the duration, with no audio behind them: 12000 ms gives 16000
    // plaintext and 16040 ciphertext bytes.
    note.plaintext_size = 4000 + duration_ms;
    note.ciphertext_size = note.plaintext_size + 40;
    note.ciphertext_sha256 = zero_digest();
    note.key = zero_key();
    note.nonce = zero_nonce();
    Bytes out;
    records::serialize_voice_note_content(note, out);
    return out;
}

// Like voice_body, this needs the id of the carrying event in advance. The size is taken from the
// caller and no file is read: 348160 bytes gives a ciphertext size of 348200.
Bytes attachment_body(const Uuid& conversation, const Uuid& event, std::string_view file_name,
                      std::string_view mime, std::uint64_t size) {
    records::AttachmentContent attachment;
    attachment.version = 1;
    attachment.blob_id = Uuid::new_v4();
    attachment.conversation_id = conversation;
    attachment.client_event_id = event;
    attachment.file_name = std::string(file_name);
    attachment.mime = std::string(mime);
    attachment.plaintext_size = size;
    attachment.ciphertext_size = size + 40;
    attachment.ciphertext_sha256 = zero_digest();
    attachment.key = zero_key();
    attachment.nonce = zero_nonce();
    Bytes out;
    records::serialize_attachment_content(attachment, out);
    return out;
}

// The issue and expiry times belong to the offer itself and are separate from the time of the
// event that carries it. call_offer leaves out the version and relies on its default argument.
Bytes call_offer_body(const Uuid& conversation, const Uuid& call, std::int64_t issued_at_ms,
                      std::int64_t expires_at_ms, std::uint8_t version) {
    records::CallOfferContent offer;
    offer.version = version;
    offer.call_id = call;
    offer.conversation_id = conversation;
    offer.key = zero_key();
    offer.issued_at_ms = issued_at_ms;
    offer.expires_at_ms = expires_at_ms;
    Bytes out;
    records::serialize_call_offer_content(offer, out);
    return out;
}

// The action is stored in the body and also decides the content kind chosen in
// StoreSeeder::call_control, so the two have to agree.
Bytes call_control_body(const Uuid& conversation, const Uuid& call, records::CallAction action) {
    records::CallControlContent control;
    control.version = 1;
    control.call_id = call;
    control.conversation_id = conversation;
    control.action = action;
    Bytes out;
    records::serialize_call_control_content(control, out);
    return out;
}

// Throws if the store cannot be opened, so a constructed seeder always holds an opened store.
StoreSeeder::StoreSeeder(std::filesystem::path database_path) {
    auto opened = store::open_client_store(database_path);
    if (!opened) throw std::runtime_error("open seeded store: " + opened.error().full());
    store_ = *opened;
}

void StoreSeeder::account(const Uuid& user_id, const Uuid& device_id,
                          std::string_view display_name) {
    check(store::save_local_account(store_, {user_id, device_id, std::string(display_name)}),
          "save local account");
}

void StoreSeeder::setting(std::string_view key, std::string_view value) {
    check(store::set_client_metadata(store_, key, value), "save setting");
}

// The own device comes first in the member list. The peer is also passed to the store separately,
// which group conversations leave empty.
void StoreSeeder::direct(const Uuid& conversation, std::string_view title, const Uuid& own_device,
                         const Uuid& peer_device, std::int64_t created_at_ms) {
    records::Conversation record{conversation,
                                 records::ConversationKind::direct,
                                 {own_device, peer_device},
                                 DateTime::from_unix_ms(created_at_ms)};
    check(store::save_conversation(store_, record, title, peer_device), "save direct conversation");
}

// The member list is stored as given, so the caller has to include the own device in it.
void StoreSeeder::group(const Uuid& conversation, std::string_view title, std::vector<Uuid> members,
                        std::int64_t created_at_ms) {
    records::Conversation record{conversation, records::ConversationKind::group, std::move(members),
                                 DateTime::from_unix_ms(created_at_ms)};
    check(store::save_conversation(store_, record, title, std::nullopt), "save group conversation");
}

// Adds one event to the pending page and returns its id; nothing reaches the store before
// commit(). The order of calls decides the order of events, whatever their times are, so callers
// should add them oldest first.
Uuid StoreSeeder::event(const Uuid& conversation, const Uuid& sender, std::string_view content_kind,
                        Bytes body, std::int64_t at_ms, std::optional<Uuid> id) {
    store::SyncEvent e;
    // The counter is not reset by commit(), so events of a later page continue the numbering.
    e.event_order = next_sequence_++;
    e.conversation_id = conversation;
    e.sender_device_id = sender;
    // A caller passes an id when the body, or another event, has to refer to this one before it is
    // added.
    e.client_event_id = id ? *id : Uuid::new_v4();
    e.event_kind = "message.olm.v1";
    e.ciphertext = bytes_of("sealed-" + std::to_string(e.event_order));
    e.created_at = DateTime::from_unix_ms(at_ms);
    // An empty kind means the event has not been decrypted: it gets no content record, and the
    // body is dropped.
    if (!content_kind.empty()) {
        contents_.push_back({e.client_event_id, std::string(content_kind), std::move(body)});
    }
    events_.push_back(std::move(e));
    // The local event has been moved from, so the id is read back from the list.
    return events_.back().client_event_id;
}

Uuid StoreSeeder::text(const Uuid& conversation, const Uuid& sender, std::string_view text,
                       std::int64_t at_ms, std::optional<Uuid> id) {
    return event(conversation, sender, "text", bytes_of(text), at_ms, id);
}

// An edit is a separate event with its own id. The message it changes is named only inside the
// body, and is not looked up here.
Uuid StoreSeeder::edit(const Uuid& conversation, const Uuid& sender, const Uuid& target,
                       std::string_view text, std::int64_t at_ms) {
    return event(conversation, sender, "edit", edit_body(target, text), at_ms);
}

Uuid StoreSeeder::voice(const Uuid& conversation, const Uuid& sender, std::uint32_t duration_ms,
                        std::vector<std::uint8_t> waveform, std::int64_t at_ms) {
    // The id is made here instead of in event() because the body has to contain it too.
    const Uuid id = Uuid::new_v4();
    return event(conversation, sender, "voice",
                 voice_body(conversation, id, duration_ms, std::move(waveform)), at_ms, id);
}

Uuid StoreSeeder::attachment(const Uuid& conversation, const Uuid& sender,
                             std::string_view file_name, std::string_view mime, std::uint64_t size,
                             std::int64_t at_ms) {
    const Uuid id = Uuid::new_v4();
    return event(conversation, sender, "attachment",
                 attachment_body(conversation, id, file_name, mime, size), at_ms, id);
}

Uuid StoreSeeder::call_offer(const Uuid& conversation, const Uuid& sender, const Uuid& call,
                             std::int64_t issued_at_ms, std::int64_t expires_at_ms,
                             std::int64_t at_ms) {
    return event(conversation, sender, "call_offer",
                 call_offer_body(conversation, call, issued_at_ms, expires_at_ms), at_ms);
}

Uuid StoreSeeder::call_control(const Uuid& conversation, const Uuid& sender, const Uuid& call,
                               records::CallAction action, std::int64_t at_ms) {
    // Indexed by the numeric value of the action, so the entries must stay in the order of the
    // CallAction enumerators. A new action needs an entry here, because the index is not checked.
    static constexpr std::array<std::string_view, 3> kKinds = {"call_answer", "call_reject",
                                                               "call_hangup"};
    return event(conversation, sender, kKinds[static_cast<std::size_t>(action)],
                 call_control_body(conversation, call, action), at_ms);
}

// Stands for a message whose decryption was tried and failed: it does have a content record, of a
// special kind, with the error code as its body.
Uuid StoreSeeder::undecryptable(const Uuid& conversation, const Uuid& sender, std::int64_t at_ms) {
    return event(conversation, sender, store::kUndecryptableContentKind,
                 bytes_of("BAD_MESSAGE_MAC"), at_ms);
}

// Stands for a message nobody has tried to decrypt yet: the empty kind makes event() store the
// ciphertext alone.
Uuid StoreSeeder::undecrypted(const Uuid& conversation, const Uuid& sender, std::int64_t at_ms) {
    return event(conversation, sender, {}, {}, at_ms);
}

// Unlike event(), this writes to the store immediately and does not wait for commit(). The item
// holds both the sealed payload and the readable content.
Uuid StoreSeeder::outbox(const Uuid& conversation, std::string_view content_kind, Bytes body,
                         std::int64_t at_ms) {
    const Uuid id = Uuid::new_v4();
    auto connection = store::open_store_connection(store_);
    if (!connection) throw std::runtime_error("open seeded store: " + connection.error().full());
    const Bytes sealed = bytes_of(R"({"v":2,"sealed":"seed"})");
    // The insert works on a connection that is already open, so it has to run inside a transaction
    // on that same connection. The lambda may capture by reference because it is run before this
    // call returns.
    check(store::immediate_transaction(*connection,
                                       [&]() -> Status {
                                           return store::insert_outbox_item_in(
                                               *connection, id, conversation, "m.olm.v2.outbox",
                                               sealed, content_kind, body, at_ms);
                                       }),
          "queue outbox item");
    return id;
}

Uuid StoreSeeder::outbox_text(const Uuid& conversation, std::string_view text, std::int64_t at_ms) {
    return outbox(conversation, "text", bytes_of(text), at_ms);
}

// Queues a text as usual and then withdraws it with the refusal reason, so the item passes through
// the same two states as a message that was really refused.
Uuid StoreSeeder::refused_text(const Uuid& conversation, std::string_view text, std::int64_t at_ms,
                               std::string_view refusal) {
    const Uuid id = outbox_text(conversation, text, at_ms);
    auto withdrawn = store::withdraw_outbox_item(store_, id, refusal);
    // The result carries a bool as well as a possible error, so only its error part is turned into
    // a Status for check().
    check(withdrawn ? Status{} : Status(withdrawn.error()), "set the outbox item aside");
    // A call that succeeds but returns false withdrew nothing, which would leave the seeded item
    // in the wrong state.
    if (!*withdrawn) throw std::runtime_error("set the outbox item aside: not pending");
    return id;
}

// Stores the collected events as one sync page and then their contents. The lists are cleared only
// after both steps succeed. With no events there can be no contents either, since event() adds
// them together, so the early return loses nothing.
void StoreSeeder::commit() {
    if (events_.empty()) return;
    // The events go in first because the contents refer to them by id. Each commit gets its own
    // page name: seed-page-1, seed-page-2 and so on.
    check(store::store_sync_page(store_, events_, "seed-page-" + std::to_string(++pages_)),
          "store sync page");
    if (!contents_.empty()) {
        // Content records do not name their conversation, so the touched conversations are
        // collected from the events.
        std::vector<Uuid> conversations;
        for (const auto& e : events_) conversations.push_back(e.conversation_id);
        // std::unique removes only neighbouring duplicates, so the ids have to be sorted first.
        std::sort(conversations.begin(), conversations.end());
        conversations.erase(std::unique(conversations.begin(), conversations.end()),
                            conversations.end());
        auto connection = store::open_store_connection(store_);
        if (!connection)
            throw std::runtime_error("open seeded store: " + connection.error().full());
        check(store::immediate_transaction(*connection,
                                           [&]() -> Status {
                                               return store::store_decrypted_batch(
                                                   *connection, contents_, conversations);
                                           }),
              "store decrypted contents");
    }
    events_.clear();
    contents_.clear();
}

namespace {

// Durations in milliseconds. They are 64-bit so that products with message and conversation
// numbers do not overflow.
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// Reused in a circle when there are more conversations than titles; seed_demo_store then adds a
// number to keep the titles distinct.
constexpr std::array<std::string_view, 12> kTitles = {
    "Анна Смирнова", "Проект «Север»", "Dmitri", "Семья",        "Marta Kowalska", "Дизайн-ревью",
    "Игорь",         "Release crew",   "Ольга",  "Книжный клуб", "Chen Wei",       "Поддержка",
};

constexpr std::array<std::string_view, 16> kLines = {
    "Привет! Как дела?",
    "Всё хорошо, спасибо. Созвонимся вечером?",
    "Посмотри, пожалуйста, **черновик** до пятницы.",
    "Ссылка на документ: [документация](https://example.org/docs)",
    "Sounds good, see you at 10.",
    "Купить: молоко, хлеб, `кофе`",
    "Встреча переносится на четверг.",
    "I pushed the fix, can you take a look?",
    "Отличная идея 👍",
    "- первое\n- второе\n- третье",
    "Кто возьмёт задачу по отчёту?",
    "Let me check and get back to you.",
    "Спасибо!",
    "> цитата из письма\nи мой ответ на неё",
    "Завтра буду с 9 до 18.",
    "Ok 🙂",
};

// Computes 40 levels from the seed without randomness, so a conversation gets the same shape on
// every run. The remainder keeps each level between 2 and 31: with seed 0, the second level is 2 +
// (13 + 1) % 30 = 16.
std::vector<std::uint8_t> waveform_of(std::uint32_t seed) {
    std::vector<std::uint8_t> levels(40);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        levels[i] = static_cast<std::uint8_t>(2 + (seed * 7 + i * 13 + (i * i) % 11) % 30);
    }
    return levels;
}

}  // namespace

// Fills the store behind the seeder and returns the account it created. The message count covers
// only the ordinary texts; the tail of each conversation and the queued message come on top. All
// times are counted back from now_ms.
DemoAccount seed_demo_store(StoreSeeder& seeder, std::uint32_t conversations,
                            std::uint32_t messages, std::int64_t now_ms) {
    DemoAccount account{seed_id(1, 0xb0), seed_id(1, 0xd0), "Вы"};
    seeder.account(account.user_id, account.device_id, account.display_name);
    seeder.setting("ui_language", "ru");
    seeder.setting("ui_theme", "system");
    seeder.setting("ui_motion_mode", "system");
    seeder.setting("ui_voice_volume", "100");
    // Without conversations there is nothing to share messages among, and the code below would
    // write to counts[0] of an empty list.
    if (conversations == 0) return account;

    // Ordinary messages spread over the conversations, more in the busier (earlier) ones.
    std::vector<std::uint32_t> counts(conversations, 0);
    std::uint64_t weight_sum = 0;
    // Weights fall by one per conversation and end at 5. For 12 conversations they run from 16 to
    // 5 and add up to 126.
    for (std::uint32_t c = 0; c < conversations; ++c) weight_sum += conversations - c + 4;
    std::uint32_t given = 0;
    for (std::uint32_t c = 0; c < conversations; ++c) {
        // The product is formed in 64 bits because a million messages times a large weight does
        // not fit in 32. With 400 messages the first conversation gets 400 * 16 / 126 = 50 and the
        // last gets 15.
        counts[c] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(messages) *
                                               (conversations - c + 4) / weight_sum);
        given += counts[c];
    }
    // Rounding down leaves some messages over, and the first conversation takes them: 400 messages
    // shared among 12 leave 6, so it ends with 56. The comparison keeps the unsigned subtraction
    // from wrapping.
    counts[0] += messages > given ? messages - given : 0;

    // A message to be written later. Conversations are planned one after another but overlap in
    // time, so writing them directly would number the events by conversation instead of by time.
    struct Planned {
        std::int64_t at_ms;
        std::uint32_t order;  // keeps the planned order between equal times
        std::function<void()> write;
    };
    std::vector<Planned> plan;
    std::uint32_t order = 0;
    const auto add = [&](std::int64_t at_ms, std::function<void()> write) {
        plan.push_back({at_ms, order++, std::move(write)});
    };

    // Filled while the planned steps run, not while they are planned, because the id of the
    // closing message does not exist before then.
    std::vector<std::pair<Uuid, Uuid>> read_through;  // conversation, last event read
    for (std::uint32_t c = 0; c < conversations; ++c) {
        const Uuid conversation = seed_id(c + 1, 0xc0);
        // Conversations 1, 4, 7 and so on are groups with two other members; the rest are direct.
        const bool is_group = c % 3 == 1;
        const Uuid peer = seed_id(c + 1, 0xe0);
        // The offset keeps second members apart from the peers of the first 1000 conversations,
        // which use the same id family.
        const Uuid peer2 = seed_id(c + 1001, 0xe0);
        std::string title(kTitles[c % kTitles.size()]);
        // Conversation 12 reuses the first title with " 2" added, and conversation 24 uses it with
        // " 3".
        if (c >= kTitles.size()) title += " " + std::to_string(c / kTitles.size() + 1);
        // The newest conversation was active a few minutes ago, the others further back.
        const std::int64_t last_ms =
            now_ms - 3 * kMinute - static_cast<std::int64_t>(c) * 97 * kMinute;
        const std::int64_t span_ms = 20 * kDay;
        const std::int64_t first_ms = last_ms - span_ms;
        if (is_group) {
            // Written right away and dated an hour before the first message, so the conversation
            // is already stored when the planned events are committed.
            seeder.group(conversation, title, {account.device_id, peer, peer2}, first_ms - kHour);
        } else {
            seeder.direct(conversation, title, account.device_id, peer, first_ms - kHour);
        }

        const std::uint32_t n = counts[c];
        // Ordinary texts, alternating senders, evenly over the span before the tail.
        std::optional<Uuid> own_text;
        for (std::uint32_t i = 0; i < n; ++i) {
            // Multiplying before dividing keeps the spacing even. The range is 478 hours, so 56
            // messages lie about 8.5 hours apart. Since i stays below n, every text falls before
            // the tail begins.
            const std::int64_t at = first_ms + (span_ms - 2 * kHour) *
                                                   static_cast<std::int64_t>(i) /
                                                   std::max<std::uint32_t>(n, 1);
            // Every third message is the user's own, and adding c shifts where that starts from
            // one conversation to the next. In groups the two other members take the remaining
            // messages by odd and even i.
            const bool own = (i + c) % 3 == 0;
            const Uuid sender = own ? account.device_id : (is_group && i % 2 ? peer2 : peer);
            // The id is fixed during planning so that the later edit can name its target. own_text
            // ends up holding the last own message, and stays empty if a short conversation has
            // none.
            const Uuid id = Uuid::new_v4();
            if (own) own_text = id;
            // 7 and 16 share no factor, so a conversation goes through all 16 lines before
            // repeating one.
            const std::string_view line = kLines[(i * 7 + c) % kLines.size()];
            // The line is a view into the constant table, so it is still valid when the step runs.
            add(at, [&seeder, conversation, sender, line, at, id] {
                seeder.text(conversation, sender, line, at, id);
            });
        }

        // The tail: one of each kind, in the last two hours.
        const std::int64_t tail = last_ms - 2 * kHour;
        // A conversation without an own text has nothing to edit and gets no edit event.
        if (own_text) {
            const Uuid target = *own_text;
            add(tail + 1 * kMinute, [&seeder, conversation, &account, target, t = tail + kMinute] {
                seeder.edit(conversation, account.device_id, target,
                            "Исправленный текст (изменено)", t);
            });
        }
        // The length grows with the conversation number: 4 seconds in the first, 5.5 in the
        // second.
        add(tail + 5 * kMinute, [&seeder, conversation, peer, c, t = tail + 5 * kMinute] {
            seeder.voice(conversation, peer, 4000 + c * 1500, waveform_of(c), t);
        });
        // This voice note has an empty waveform, so that case is present in the data too.
        add(tail + 9 * kMinute, [&seeder, conversation, &account, t = tail + 9 * kMinute] {
            seeder.voice(conversation, account.device_id, 12000, {}, t);
        });
        add(tail + 15 * kMinute, [&seeder, conversation, peer, t = tail + 15 * kMinute] {
            seeder.attachment(conversation, peer, "Отчёт за март.pdf", "application/pdf", 1572864,
                              t);
        });
        add(tail + 18 * kMinute, [&seeder, conversation, &account, t = tail + 18 * kMinute] {
            seeder.attachment(conversation, account.device_id, "photo.jpg", "image/jpeg", 348160,
                              t);
        });
        if (!is_group) {
            // One id shared by the offer, the answer and the hangup makes them events of the same
            // call. Groups get no call.
            const Uuid call = seed_id(c + 1, 0xca);
            add(tail + 30 * kMinute, [&seeder, conversation, peer, call, t = tail + 30 * kMinute] {
                seeder.call_offer(conversation, peer, call, t, t + 60'000, t);
            });
            add(tail + 32 * kMinute,
                [&seeder, conversation, &account, call, t = tail + 32 * kMinute] {
                    seeder.call_control(conversation, account.device_id, call,
                                        records::CallAction::answer, t);
                });
            add(tail + 50 * kMinute, [&seeder, conversation, peer, call, t = tail + 50 * kMinute] {
                seeder.call_control(conversation, peer, call, records::CallAction::hangup, t);
            });
        }
        // Conversations 2, 6, 10 and so on get a message that failed to decrypt.
        if (c % 4 == 2) {
            add(tail + 70 * kMinute, [&seeder, conversation, peer, t = tail + 70 * kMinute] {
                seeder.undecryptable(conversation, peer, t);
            });
        }
        // Conversations 3, 8, 13 and so on get a message that is still only ciphertext.
        if (c % 5 == 3) {
            add(tail + 80 * kMinute, [&seeder, conversation, peer, t = tail + 80 * kMinute] {
                seeder.undecrypted(conversation, peer, t);
            });
        }
        // last_ms is the end of the tail, so this is the newest event of its conversation, and
        // marking it read covers the whole conversation.
        add(last_ms, [&seeder, conversation, peer, c, last_ms, &read_through] {
            const Uuid last = seeder.text(
                conversation, peer, c % 2 ? "До встречи!" : "Mail me the slides, please.", last_ms);
            // Every other conversation has been read to its end; the rest keep their unread.
            if (c % 2 == 1) read_through.emplace_back(conversation, last);
        });
    }

    // Running the steps in time order makes the event numbers rise with time across all
    // conversations. Equal times fall back to the planned order.
    std::stable_sort(plan.begin(), plan.end(), [](const Planned& a, const Planned& b) {
        return a.at_ms != b.at_ms ? a.at_ms < b.at_ms : a.order < b.order;
    });
    // The steps hold references to locals of this function, so they must run before it returns.
    for (auto& step : plan) step.write();
    seeder.commit();

    // The read marks name events that were only in memory until the commit above, so this loop
    // cannot move before it.
    for (const auto& [conversation, last] : read_through) {
        auto marked = store::mark_conversation_read(seeder.store(), conversation, last, now_ms);
        if (!marked) throw std::runtime_error("mark read: " + marked.error().full());
    }
    // A message still waiting to be sent, in the newest conversation.
    seeder.outbox_text(seed_id(1, 0xc0), "Это сообщение ещё в очереди на отправку",
                       now_ms - kMinute);
    return account;
}

}  // namespace quorvel::test
