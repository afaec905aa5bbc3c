// Sending, editing, creating and renaming from the window, against the loopback test server:
// devices that founded their accounts' trust chains and published their keys, a real
// ChatBackend over each sender's store, the receivers' sync loops (or an independent libolm
// peer) reading what arrived. Refusals are checked for their texts, for leaving `busy` alone
// (the window keeps the typed text then) and for making no request.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/core/worker.hpp"
#include "backend/reading/views.hpp"
#include "backend/sending/sending_internal.hpp"
#include "backend/sync/sync_start.hpp"
#include "backend_test_support.hpp"
#include "chat_backend.hpp"
#include "own_cycle.hpp"
#include "python_peer.hpp"
#include "quorvel/api/endpoints.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/crypto/snapshot.hpp"
#include "quorvel/outbox/outbox.hpp"
#include "quorvel/store/conversations.hpp"
#include "quorvel/store/outbox.hpp"
#include "quorvel/store/trust.hpp"
#include "quorvel/sync/services.hpp"
#include "quorvel/sync/sync_loop.hpp"
#include "run_async.hpp"
#include "server_window_suite.hpp"
#include "sync_fixture.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using quorvel::sync::testing::Device;
using quorvel::sync::testing::own_sync_cycle;
using quorvel::test::pump_for;
using quorvel::test::pump_until;
using quorvel::testing::run_async;
namespace bj = boost::json;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

// The texts of a conversation as a device's store shows them (edits folded in).
std::vector<std::string> stored_texts(const Device& device, const Uuid& conversation) {
    auto page = store::load_message_window(device.store, conversation, device.device_id, 50);
    std::vector<std::string> texts;
    if (page) {
        for (const auto& row : page->rows) texts.push_back(row.text);
    }
    return texts;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

// A key as the python peer reports it (unpadded standard base64) in the chain's and the
// server's form (unpadded base64url).
std::string url_form(const bj::value& text) {
    auto bytes = decode_base64_unpadded(std::string(text.as_string()));
    if (!bytes) throw std::runtime_error("peer key is not base64");
    return encode_base64url(*bytes);
}

// A device of the python peer: its id and its keys in both forms.
struct PeerDevice {
    std::string id;
    bj::object keys;  // as the peer reports them
    // {device_id, signing_key, olm_key} as a chain transition names the device.
    bj::object chain_form() const {
        return {{"device_id", id},
                {"signing_key", url_form(keys.at("ed25519"))},
                {"olm_key", url_form(keys.at("curve25519"))}};
    }
    // {device_id, curve25519, fallback_key} as the peer seals to it.
    bj::object seal_form() const {
        return {{"device_id", id},
                {"curve25519", keys.at("curve25519")},
                {"fallback_key", keys.at("fallback_key")}};
    }
};

PeerDevice new_peer_device(crypto::testing::PythonPeer& peer, const std::string& id) {
    return {id, peer.call(bj::serialize(bj::object{{"cmd", "new_device"}, {"device_id", id}}))};
}

// A device of ours as the peer addresses it: its Olm keys (unpadded standard base64) and
// its Ed25519 key in the chain's form.
struct OurKeys {
    std::string curve25519;
    std::string fallback_key;
    std::string signing_key;
};

OurKeys our_keys(const Device& device) {
    auto identity = crypto_state::load_e2ee_identity(device.store, crypto::PickleKey(device.key));
    if (!identity) throw std::runtime_error(identity.error().full());
    auto keys = crypto::parse_local_identity_keys(*identity);
    if (!keys) throw std::runtime_error(keys.error().full());
    return {identity->public_bundle.curve25519, identity->public_bundle.fallback_key,
            encode_base64url(keys->ed25519)};
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

class SendingTest : public quorvel::testing::ServerWindowSuite {
  protected:
    // Creates a conversation from the window and waits for its result; its id.
    Uuid create(ChatBackend& window, bool group, const std::string& ids, const std::string& title) {
        if (group) {
            window.create_group(qstring_from_utf8(ids), qstring_from_utf8(title));
        } else {
            window.create_direct(qstring_from_utf8(ids), qstring_from_utf8(title));
        }
        EXPECT_TRUE(window.busy());
        wait_status(window, group ? "Защищённая группа создана" : "Прямой чат создан");
        EXPECT_FALSE(window.busy());
        return *backend_state(window).selected_conversation;
    }

    void send(ChatBackend& window, const std::string& text, std::string_view outcome) {
        window.send_message(qstring_from_utf8(text));
        EXPECT_TRUE(window.busy());
        wait_status(window, outcome);
        EXPECT_FALSE(window.busy());
    }

    // How often each client event id was delivered to the device's stream on the server.
    std::map<std::string, int> delivered_to(const Uuid& device_id) {
        std::map<std::string, int> counts;
        auto events = server().control("events", {{"device_id", device_id.to_string()}});
        for (const auto& event : events.at("events").as_array()) {
            ++counts[std::string(event.at("client_event_id").as_string())];
        }
        return counts;
    }

    // Has the python peer build the next transition of the account's chain from the chain the
    // server holds now, sign it as `signer` says, and offers it to the server as the next
    // link; the server's answer (the new head).
    bj::object peer_transition(crypto::testing::PythonPeer& peer, const Uuid& account,
                               bj::object step) {
        auto state = server().control("trust_state", {{"user_id", account.to_string()}});
        step["cmd"] = "trust_step";
        step["account_id"] = account.to_string();
        step["chain"] = state.at("transitions");
        step["created_ms"] = now_unix_ms();
        auto built = peer.call(bj::serialize(step));
        if (built.contains("error")) throw std::runtime_error(bj::serialize(built));
        return server().control("trust_transition_submit",
                                {{"user_id", account.to_string()},
                                 {"signed_bytes", built.at("signed_bytes")},
                                 {"signature", built.at("signature")},
                                 {"name", "Python"},
                                 {"platform", "linux"}});
    }

    // The python device's reading of an event the server stored for it: the text, or the
    // peer's error.
    std::string peer_opens(crypto::testing::PythonPeer& peer, const std::string& peer_id,
                           const bj::value& event, const std::string& sender_curve25519) {
        auto envelope = decode_base64url(std::string(event.at("ciphertext").as_string()));
        if (!envelope) return "ciphertext is not base64url";
        auto opened = peer.call(bj::serialize(bj::object{
            {"cmd", "open"},
            {"device", peer_id},
            {"sender",
             {{"device_id", event.at("sender_device_id")}, {"curve25519", sender_curve25519}}},
            {"envelope", std::string(envelope->begin(), envelope->end())},
            {"conversation_id", event.at("conversation_id")},
            {"client_event_id", event.at("client_event_id")}}));
        if (opened.contains("error")) return "error: " + bj::serialize(opened);
        if (opened.at("content_kind").as_string() != "text") return "not text";
        const std::string hex(opened.at("body_hex").as_string());
        std::string text;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return text;
    }

    bj::array stream_of(const std::string& device_id) {
        return server().control("events", {{"device_id", device_id}}).at("events").as_array();
    }

    std::size_t all_requests() {
        return server().control("requests").at("requests").as_array().size();
    }

    // The client event ids of the sends the server received from the `from`th on, in order.
    std::vector<QString> posted_ids(std::size_t from = 0) {
        std::vector<QString> ids;
        const auto posts = server().requests("/v2/events");
        for (std::size_t i = from; i < posts.size(); ++i) {
            auto body = bj::parse(std::string(posts[i].at("body").as_string()));
            ids.push_back(
                QString::fromStdString(std::string(body.at("client_event_id").as_string())));
        }
        return ids;
    }
};

TEST_F(SendingTest, DirectChatMessageIsPendingThenSentAndItsEditReachesThePeer) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    ChatBackend& window = window_of(*alice);

    server().control("clear_requests");
    const Uuid conversation =
        create(window, false, "  " + bob->device_id.to_string() + "\n", "   ");
    auto posted = server().requests("/v1/conversations");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(bj::parse(std::string(posted[0].at("body").as_string())),
              bj::parse(R"({"kind":"direct","member_device_ids":[")" + bob->device_id.to_string() +
                        R"("]})"));
    // A blank title names the contact by the start of its device id.
    EXPECT_EQ(window.selected_title(),
              qstring_from_utf8("Контакт " + bob->device_id.to_string().substr(0, 8)));
    EXPECT_EQ(window.selected_peer_id(), qstring_from_utf8(bob->device_id.to_string()));
    ASSERT_EQ(window.conversation_count(), 1);

    // A slow server shows the message as pending while it goes out.
    server().control("inject", {{"path", "/v2/events"}, {"method", "POST"}, {"delay_ms", 1500}});
    window.send_message(QStringLiteral("  Привет, Боб!\n"));
    EXPECT_TRUE(window.busy());
    EXPECT_EQ(window.status(), QStringLiteral("Шифруем сообщение…"));
    ASSERT_TRUE(wait_status(window, "Отправляем…"));
    ASSERT_EQ(window.message_count(), 1);
    EXPECT_EQ(window.message_at(0), QStringLiteral("Привет, Боб!"));
    EXPECT_TRUE(window.message_is_own(0));
    EXPECT_TRUE(window.message_is_pending(0));
    EXPECT_TRUE(window.busy());
    ASSERT_TRUE(wait_status(window, "E2EE-сообщение отправлено"));
    EXPECT_FALSE(window.busy());
    ASSERT_EQ(window.message_count(), 1);
    EXPECT_FALSE(window.message_is_pending(0));

    own_sync_cycle(*bob);
    EXPECT_EQ(stored_texts(*bob, conversation), (std::vector<std::string>{"Привет, Боб!"}));

    // The edit from the bubble's action (by row) and from the popup (by event id).
    window.edit_message(-5, QStringLiteral(" Привет, Боб! Как дела? "));
    EXPECT_EQ(window.status(), QStringLiteral("Сохраняем изменение…"));
    ASSERT_TRUE(wait_status(window, "Сообщение изменено"));
    EXPECT_FALSE(window.busy());
    EXPECT_EQ(window.message_at(0), QStringLiteral("Привет, Боб! Как дела?"));
    EXPECT_TRUE(window.message_is_edited(0));
    own_sync_cycle(*bob);
    EXPECT_EQ(stored_texts(*bob, conversation),
              (std::vector<std::string>{"Привет, Боб! Как дела?"}));

    window.edit_message_by_id(window.message_event_id(0), QStringLiteral("Добрый вечер"));
    ASSERT_TRUE(wait_status(window, "Сообщение изменено"));
    own_sync_cycle(*bob);
    EXPECT_EQ(stored_texts(*bob, conversation), (std::vector<std::string>{"Добрый вечер"}));

    // What the peer's device received is what Alice's device holds: one copy per event.
    for (const auto& [id, count] : delivered_to(bob->device_id)) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(delivered_to(bob->device_id).size(), 3u);

    // Renaming is local: the title changes, nothing is asked of the server.
    server().control("clear_requests");
    window.rename_selected_conversation(QStringLiteral("Боб"));
    ASSERT_TRUE(wait_status(window, "Имя контакта изменено"));
    EXPECT_EQ(window.selected_title(), QStringLiteral("Боб"));
    window.rename_selected_conversation(QStringLiteral("   "));
    ASSERT_TRUE(wait_status(
        window, "Не удалось переименовать: conversation title must contain 1..=128 bytes"));
    EXPECT_EQ(window.selected_title(), QStringLiteral("Боб"));
    EXPECT_EQ(all_requests(), 0u);
}

TEST_F(SendingTest, GroupMessageReachesEveryMember) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    auto carol = ready_device("Carol");
    ChatBackend& window = window_of(*alice);

    // Members typed in any order, twice, and with this device among them.
    auto [low, high] = std::minmax(bob->device_id, carol->device_id);
    server().control("clear_requests");
    const Uuid conversation = create(window, true,
                                     high.to_string() + ", " + low.to_string() + ";" +
                                         alice->device_id.to_string() + "\n" + high.to_string(),
                                     "  Команда  ");
    auto posted = server().requests("/v1/conversations");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(bj::parse(std::string(posted[0].at("body").as_string())),
              bj::parse(R"({"kind":"group","member_device_ids":[")" + low.to_string() + R"(",")" +
                        high.to_string() + R"("]})"));
    EXPECT_EQ(window.selected_title(), QStringLiteral("Команда"));
    EXPECT_EQ(window.selected_peer_id(), QString());

    send(window, "Всем привет", "E2EE-сообщение отправлено");
    ASSERT_EQ(window.message_count(), 1);
    EXPECT_FALSE(window.message_is_pending(0));
    window.edit_message(0, QStringLiteral("Всем добрый день"));
    ASSERT_TRUE(wait_status(window, "Сообщение изменено"));

    // A send does not wait for one still running, and the two arrive in the order they were
    // written.
    window.send_message(QStringLiteral("раз"));
    ASSERT_TRUE(window.busy());
    set_status(window, QStringLiteral("before"));
    window.send_message(QStringLiteral("два"));
    EXPECT_EQ(window.status(), QStringLiteral("Шифруем сообщение…"));
    ASSERT_TRUE(pump_until([&] {
        return !window.busy() && window.message_count() == 3 && !window.message_is_pending(1) &&
               !window.message_is_pending(2);
    }));
    EXPECT_EQ(window.message_at(1), QStringLiteral("раз"));
    EXPECT_EQ(window.message_at(2), QStringLiteral("два"));

    for (const Device* member : {bob.get(), carol.get()}) {
        own_sync_cycle(*member);
        EXPECT_EQ(stored_texts(*member, conversation),
                  (std::vector<std::string>{"Всем добрый день", "раз", "два"}));
    }
}

// A device linked to the sender's account after its pin was taken is one of the verified
// devices of every conversation: the pin moves forward and each send and edit is sealed for
// it too, in a direct chat and in a group.
TEST_F(SendingTest, AnotherDeviceOfTheSendersAccountGetsEverySendAndEdit) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    auto carol = ready_device("Carol");
    ChatBackend& window = window_of(*alice);
    const Uuid direct = create(window, false, bob->device_id.to_string(), "Боб");
    const Uuid group = create(
        window, true, bob->device_id.to_string() + " " + carol->device_id.to_string(), "Трое");

    const std::string linked_label = "linked-" + alice->user_id.to_string();
    auto identity = crypto_state::load_e2ee_identity(alice->store, crypto::PickleKey(alice->key));
    ASSERT_TRUE(identity);
    auto keys = crypto::parse_local_identity_keys(*identity);
    auto draft = server().control("trust_transition_draft",
                                  {{"user_id", alice->user_id.to_string()},
                                   {"step",
                                    {{"action", "add"},
                                     {"actor_device",
                                      {{"device_id", alice->device_id.to_string()},
                                       {"signing_key", encode_base64url(keys->ed25519)}}},
                                     {"subject", linked_label}}}});
    auto raw = decode_base64url(std::string(draft.at("signed_bytes").as_string()));
    auto chain = server().control(
        "trust_transition_append",
        {{"user_id", alice->user_id.to_string()},
         {"signature", encode_base64url(crypto::sign_with_account(*identity, *raw))}});
    const Uuid linked = *Uuid::parse(std::string(chain.at("devices").at(linked_label).as_string()));

    for (const Uuid& conversation : {direct, group}) {
        ASSERT_TRUE(backend_state(window).selected_conversation);
        backend_state_mut(window).selected_conversation = conversation;
        refresh_views(window);
        send(window, "всем моим устройствам", "E2EE-сообщение отправлено");
        window.edit_message(0, QStringLiteral("всем моим устройствам!"));
        ASSERT_TRUE(wait_status(window, "Сообщение изменено"));
    }
    EXPECT_EQ((*store::load_trust_checkpoint(alice->store))->sequence, 2u);
    EXPECT_EQ(delivered_to(linked).size(), 4u);
    EXPECT_EQ(delivered_to(bob->device_id).size(), 4u);
    EXPECT_EQ(delivered_to(carol->device_id).size(), 2u);
    for (const auto& [id, count] : delivered_to(linked)) EXPECT_EQ(count, 1) << id;
}

TEST_F(SendingTest, IndependentOlmPeerReadsOurMessage) {
    crypto::testing::PythonPeer peer;
    auto alice = ready_device("Alice");
    auto seeded = server().control("seed_session", {{"display_name", "Peer"}});
    const std::string peer_id(seeded.at("device_id").as_string());
    auto keys = peer.call(bj::serialize(bj::object{{"cmd", "new_device"}, {"device_id", peer_id}}));
    // The peer's keys as the server lists them in the delivery roster.
    auto url_form = [](const bj::value& text) {
        auto bytes = decode_base64_unpadded(std::string(text.as_string()));
        return encode_base64url(*bytes);
    };
    server().control("trust_device_keys", {{"device_id", peer_id},
                                           {"signing_key", url_form(keys.at("ed25519"))},
                                           {"olm_key", url_form(keys.at("curve25519"))},
                                           {"fallback_key", url_form(keys.at("fallback_key"))}});

    ChatBackend& window = window_of(*alice);
    const Uuid conversation = create(window, false, peer_id, "Независимый");
    send(window, "Привет от Quorvel", "E2EE-сообщение отправлено");

    auto stream = server().control("events", {{"device_id", peer_id}}).at("events").as_array();
    ASSERT_EQ(stream.size(), 1u);
    auto envelope = decode_base64url(std::string(stream[0].at("ciphertext").as_string()));
    ASSERT_TRUE(envelope);
    auto identity = crypto_state::load_e2ee_identity(alice->store, crypto::PickleKey(alice->key));
    ASSERT_TRUE(identity);
    auto opened = peer.call(bj::serialize(
        bj::object{{"cmd", "open"},
                   {"device", peer_id},
                   {"sender", bj::object{{"device_id", alice->device_id.to_string()},
                                         {"curve25519", identity->public_bundle.curve25519}}},
                   {"envelope", std::string(envelope->begin(), envelope->end())},
                   {"conversation_id", conversation.to_string()},
                   {"client_event_id", stream[0].at("client_event_id").as_string()}}));
    ASSERT_FALSE(opened.contains("error")) << bj::serialize(opened);
    EXPECT_EQ(opened.at("content_kind").as_string(), "text");
    std::string hex;
    for (unsigned char c : std::string("Привет от Quorvel")) {
        const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    EXPECT_EQ(opened.at("body_hex").as_string(), hex);
}

// An account whose second device is an independent libolm peer: the peer builds and signs
// the admission (as our device, from its account pickle) and later its own revocation,
// both from the byte layout alone, and the server takes them as the next links of the
// chain. While admitted the peer gets a copy of everything sent in the account's chats,
// ours and the other account's alike, and opens it; once revoked it gets nothing more.
TEST_F(SendingTest, IndependentSecondDeviceGetsEveryMessageUntilItRevokesItself) {
    crypto::testing::PythonPeer peer;
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    const OurKeys alice_keys = our_keys(*alice);
    const OurKeys bob_keys = our_keys(*bob);
    const PeerDevice second = new_peer_device(peer, Uuid::new_v4().to_string());

    auto identity = crypto_state::load_e2ee_identity(alice->store, crypto::PickleKey(alice->key));
    ASSERT_TRUE(identity);
    auto snapshot = crypto::read_encrypted_snapshot_record(
        *crypto::encode_encrypted_snapshot(*identity, crypto::PickleKey(alice->key)));
    ASSERT_TRUE(snapshot);
    const bj::object alice_actor{{"device_id", alice->device_id.to_string()},
                                 {"signing_key", alice_keys.signing_key}};
    const bj::object alice_signer{
        {"pickle", snapshot->account_pickle},
        {"key_hex", to_hex({reinterpret_cast<const char*>(alice->key.data()), alice->key.size()})}};
    auto head = peer_transition(peer, alice->user_id,
                                {{"action", "add"},
                                 {"actor", alice_actor},
                                 {"subject", second.chain_form()},
                                 {"signer", alice_signer}});
    EXPECT_EQ(head.at("sequence").as_int64(), 2);
    // The one key the chain does not carry, published for the peer as its upload would.
    server().control(
        "trust_device_keys",
        {{"device_id", second.id}, {"fallback_key", url_form(second.keys.at("fallback_key"))}});

    // Links the server must not take: the admission offered again (its parent is no longer
    // the head) and a third active device.
    auto chain = server()
                     .control("trust_state", {{"user_id", alice->user_id.to_string()}})
                     .at("transitions")
                     .as_array();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_THROW(
        server().control("trust_transition_submit", {{"user_id", alice->user_id.to_string()},
                                                     {"signed_bytes", chain[1].at("signed_bytes")},
                                                     {"signature", chain[1].at("signature")}}),
        std::runtime_error);
    const PeerDevice third = new_peer_device(peer, Uuid::new_v4().to_string());
    EXPECT_THROW(peer_transition(peer, alice->user_id,
                                 {{"action", "add"},
                                  {"actor", alice_actor},
                                  {"subject", third.chain_form()},
                                  {"signer", alice_signer}}),
                 std::runtime_error);

    ChatBackend& window = window_of(*alice);
    const Uuid direct = create(window, false, bob->device_id.to_string(), "Боб");
    send(window, "Привет, Боб", "E2EE-сообщение отправлено");
    EXPECT_EQ((*store::load_trust_checkpoint(alice->store))->sequence, 2u);
    own_sync_cycle(*bob);
    EXPECT_EQ(stored_texts(*bob, direct), (std::vector<std::string>{"Привет, Боб"}));
    ChatBackend& bob_window = window_of(*bob);
    ASSERT_EQ(backend_state(bob_window).selected_conversation, direct);
    send(bob_window, "Привет, Алиса", "E2EE-сообщение отправлено");
    own_sync_cycle(*alice);
    EXPECT_EQ(stored_texts(*alice, direct),
              (std::vector<std::string>{"Привет, Боб", "Привет, Алиса"}));

    // The second device got both, one copy each, and opens them.
    auto stream = stream_of(second.id);
    ASSERT_EQ(stream.size(), 2u);
    EXPECT_EQ(peer_opens(peer, second.id, stream[0], alice_keys.curve25519), "Привет, Боб");
    EXPECT_EQ(peer_opens(peer, second.id, stream[1], bob_keys.curve25519), "Привет, Алиса");

    // The peer revokes itself (the only way a device removes itself: state code 2).
    head = peer_transition(
        peer, alice->user_id,
        {{"action", "revoke"},
         {"actor",
          {{"device_id", second.id}, {"signing_key", url_form(second.keys.at("ed25519"))}}},
         {"subject", second.chain_form()},
         {"state_code", 2},
         {"signer", {{"device", second.id}}}});
    EXPECT_EQ(head.at("sequence").as_int64(), 3);
    EXPECT_EQ(head.at("revocation_epoch").as_int64(), 1);

    server().control("clear_requests");
    send(window, "Уже без второго", "E2EE-сообщение отправлено");
    window.edit_message(window.message_count() - 1, QStringLiteral("Уже без второго устройства"));
    ASSERT_TRUE(wait_status(window, "Сообщение изменено"));
    send(bob_window, "Понял", "E2EE-сообщение отправлено");
    const auto checkpoint = *store::load_trust_checkpoint(alice->store);
    EXPECT_EQ(checkpoint->sequence, 3u);
    EXPECT_EQ(checkpoint->revocation_epoch, 1u);

    // Every envelope the server was asked to store went to the chat's other side only.
    auto posted = server().requests("/v2/events");
    ASSERT_EQ(posted.size(), 3u);
    for (const auto& request : posted) {
        auto body = bj::parse(std::string(request.at("body").as_string())).as_object();
        std::vector<std::string> recipients;
        for (const auto& envelope : body.at("envelopes").as_array()) {
            recipients.emplace_back(envelope.at("recipient_device_id").as_string());
        }
        EXPECT_EQ(recipients.size(), 1u) << bj::serialize(body);
        EXPECT_TRUE(std::find(recipients.begin(), recipients.end(), second.id) == recipients.end())
            << bj::serialize(body);
    }
    EXPECT_EQ(stream_of(second.id).size(), 2u);
    own_sync_cycle(*bob);
    own_sync_cycle(*alice);
    const std::vector<std::string> all{"Привет, Боб", "Привет, Алиса", "Уже без второго устройства",
                                       "Понял"};
    EXPECT_EQ(stored_texts(*bob, direct), all);
    EXPECT_EQ(stored_texts(*alice, direct), all);
}

// A group of our device, another of our C++ devices and an independent libolm peer: the
// peer opens our group message and answers it, sealing to each member itself, and the
// answer shows in our window.
TEST_F(SendingTest, IndependentOlmPeerInAGroupReadsOurMessageAndItsReplyIsShown) {
    crypto::testing::PythonPeer peer;
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    // The peer's device: an account of its own on the server, keys made by the peer.
    auto peer_account = sync::testing::make_device(server(), "Peer", false);
    const PeerDevice third = new_peer_device(peer, peer_account->device_id.to_string());
    server().control("trust_device_keys",
                     {{"device_id", third.id},
                      {"signing_key", url_form(third.keys.at("ed25519"))},
                      {"olm_key", url_form(third.keys.at("curve25519"))},
                      {"fallback_key", url_form(third.keys.at("fallback_key"))}});
    const OurKeys alice_keys = our_keys(*alice);
    const OurKeys bob_keys = our_keys(*bob);

    ChatBackend& window = window_of(*alice);
    const Uuid group =
        create(window, true, bob->device_id.to_string() + " " + third.id, "Трое с питоном");
    send(window, "Привет, группа", "E2EE-сообщение отправлено");
    auto stream = stream_of(third.id);
    ASSERT_EQ(stream.size(), 1u);
    EXPECT_EQ(peer_opens(peer, third.id, stream[0], alice_keys.curve25519), "Привет, группа");

    // The answer: one envelope per other member, sealed by the peer, sent with its session
    // under the rosters' current boundaries.
    const Uuid reply_id = Uuid::new_v4();
    const std::string reply = "Ответ от независимого устройства";
    records::V2OutboxPayload payload;
    for (const auto& [id, keys] :
         {std::pair{alice->device_id, alice_keys}, std::pair{bob->device_id, bob_keys}}) {
        auto sealed = peer.call(bj::serialize(bj::object{{"cmd", "seal"},
                                                         {"device", third.id},
                                                         {"recipient",
                                                          {{"device_id", id.to_string()},
                                                           {"curve25519", keys.curve25519},
                                                           {"fallback_key", keys.fallback_key}}},
                                                         {"conversation_id", group.to_string()},
                                                         {"client_event_id", reply_id.to_string()},
                                                         {"content_kind", "text"},
                                                         {"body_hex", to_hex(reply)}}));
        ASSERT_FALSE(sealed.contains("error")) << bj::serialize(sealed);
        const std::string envelope(sealed.at("envelope").as_string());
        payload.envelopes.push_back(
            {id, encode_base64url(
                     {reinterpret_cast<const std::uint8_t*>(envelope.data()), envelope.size()})});
    }
    auto roster = server().control(
        "trust_delivery_view", {{"device_id", third.id}, {"conversation_id", group.to_string()}});
    for (const auto& account : roster.at("roster").at("accounts").as_array()) {
        const auto& boundary = account.at("boundary");
        payload.rosters.push_back({*Uuid::parse(std::string(account.at("account_id").as_string())),
                                   boundary.at("sequence").to_number<std::uint64_t>(),
                                   std::string(boundary.at("head_hash").as_string()),
                                   boundary.at("revocation_epoch").to_number<std::uint64_t>()});
    }
    auto sent = run_async(api::send_v2_event(
        peer_account->client(), records::write_send_v2_event_request(reply_id, group, payload)));
    ASSERT_TRUE(sent) << sent.error().full();
    ASSERT_EQ(sent->status, api::EventSendStatus::accepted) << sent->failure;

    own_sync_cycle(*alice);
    refresh_views(window);
    ASSERT_EQ(window.message_count(), 2);
    EXPECT_EQ(window.message_at(1), qstring_from_utf8(reply));
    EXPECT_FALSE(window.message_is_own(1));
    own_sync_cycle(*bob);
    EXPECT_EQ(stored_texts(*bob, group), (std::vector<std::string>{"Привет, группа", reply}));
}

// Checks that refuse at once: the status, `busy` left false (the window keeps the text) and
// no request to the server.
TEST_F(SendingTest, RefusalsAtOnceKeepTheBackendIdleAndAskNothing) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    auto carol = ready_device("Carol");
    ChatBackend& window = window_of(*alice);
    ChatBackendState& state = backend_state_mut(window);
    const std::string bob_id = bob->device_id.to_string();
    const std::string carol_id = carol->device_id.to_string();
    const std::string own_id = alice->device_id.to_string();

    // A stored group of this device and one other: too few members to send to.
    const Uuid pair = Uuid::new_v4();
    records::Conversation pair_record{
        pair, records::ConversationKind::group, {alice->device_id, bob->device_id}, DateTime{}};
    ASSERT_TRUE(store::save_conversation(alice->store, pair_record, "Пара", std::nullopt));
    refresh_views(window);
    ASSERT_EQ(state.selected_conversation, pair);
    // Another sender's message, a voice note and a text message of this device in the
    // window, for the edits.
    const Uuid foreign = Uuid::new_v4();
    const Uuid voice = Uuid::new_v4();
    const Uuid own_text = Uuid::new_v4();
    state.messages = {
        MessageRow{
            std::nullopt, "чужое", "text", {}, foreign, bob->device_id, 1, false, false, false},
        MessageRow{
            std::nullopt, "", "voice_note", {}, voice, alice->device_id, 2, true, false, false},
        MessageRow{
            std::nullopt, "моё", "text", {}, own_text, alice->device_id, 3, true, false, false}};

    struct Case {
        std::string name;
        std::function<void()> act;
        std::string status;  // empty: nothing changes at all
    };
    const std::string title_129(129, 't');
    const std::vector<Case> cases{
        {"blank send", [&] { window.send_message(QStringLiteral(" \t\n ")); }, ""},
        {"2049 Cyrillic letters",
         [&] { window.send_message(qstring_from_utf8(repeat("ж", 2049))); },
         "Сообщение длиннее 4096 байт"},
        {"4097 bytes", [&] { window.send_message(qstring_from_utf8(std::string(4097, 'a'))); },
         "Сообщение длиннее 4096 байт"},
        {"two stored members", [&] { window.send_message(QStringLiteral("hi")); },
         "Состав группы не сохранён локально"},
        {"no conversation",
         [&] {
             state.selected_conversation.reset();
             window.send_message(QStringLiteral("hi"));
             state.selected_conversation = pair;
         },
         "Сначала создайте или выберите чат"},
        {"no E2EE key",
         [&] {
             const auto key = state.e2ee_store_key;
             state.e2ee_store_key.reset();
             // A stored peer, so the send gets as far as the key.
             records::Conversation direct{pair,
                                          records::ConversationKind::direct,
                                          {alice->device_id, bob->device_id},
                                          DateTime{}};
             (void)store::save_conversation(alice->store, direct, "Пара", bob->device_id);
             window.send_message(QStringLiteral("hi"));
             state.e2ee_store_key = key;
             (void)store::save_conversation(alice->store, pair_record, "Пара", std::nullopt);
         },
         "Хранилище E2EE недоступно · отправка запрещена"},
        {"edit of another sender's message", [&] { window.edit_message(0, QStringLiteral("моё")); },
         "Можно изменить только своё текстовое сообщение"},
        {"edit of a voice note", [&] { window.edit_message(1, QStringLiteral("текст")); },
         "Можно изменить только своё текстовое сообщение"},
        {"edit to blanks by id",
         [&] {
             window.edit_message_by_id(qstring_from_utf8(own_text.to_string()),
                                       QStringLiteral(" \n "));
         },
         "Можно изменить только своё текстовое сообщение"},
        {"edit out of range", [&] { window.edit_message(3, QStringLiteral("x")); }, ""},
        {"edit by an id that is not a UUID",
         [&] { window.edit_message_by_id(QStringLiteral("not-a-uuid"), QStringLiteral("x")); }, ""},
        {"edit by an id no longer shown",
         [&] {
             window.edit_message_by_id(qstring_from_utf8(Uuid::new_v4().to_string()),
                                       QStringLiteral("x"));
         },
         "Сообщение больше не доступно для редактирования"},
        {"group of one member", [&] { window.create_group(qstring_from_utf8(bob_id), "Г"); },
         "Для группы нужны UUID минимум двух других устройств"},
        {"group with a mistyped id",
         [&] {
             window.create_group(qstring_from_utf8(bob_id + "\n" + carol_id + ", 1234"),
                                 QStringLiteral("Г"));
         },
         "Для группы нужны UUID минимум двух других устройств"},
        {"group of this device and one other",
         [&] { window.create_group(qstring_from_utf8(own_id + " " + bob_id), "Г"); },
         "Для группы нужны UUID минимум двух других устройств"},
        {"group of one id twice",
         [&] { window.create_group(qstring_from_utf8(bob_id + ";" + bob_id), "Г"); },
         "Для группы нужны UUID минимум двух других устройств"},
        {"group without a title",
         [&] { window.create_group(qstring_from_utf8(bob_id + "," + carol_id), " \n"); },
         "Укажите название группы"},
        {"group title of 129 bytes",
         [&] {
             window.create_group(qstring_from_utf8(bob_id + "," + carol_id),
                                 qstring_from_utf8(title_129));
         },
         "Не удалось сохранить группу: conversation title must contain 1..=128 bytes"},
        {"direct chat with a bad id",
         [&] { window.create_direct(QStringLiteral("device-1"), QStringLiteral("Д")); },
         "Некорректный ID устройства"},
        {"direct chat with this device",
         [&] { window.create_direct(qstring_from_utf8(own_id), QStringLiteral("Д")); },
         "Нельзя создать чат с этим же устройством"},
        {"direct chat title of 129 bytes",
         [&] { window.create_direct(qstring_from_utf8(bob_id), qstring_from_utf8(title_129)); },
         "Не удалось сохранить чат: conversation title must contain 1..=128 bytes"},
        {"direct chat without a local database",
         [&] {
             const auto path = state.store_path;
             state.store_path.reset();
             window.create_direct(qstring_from_utf8(bob_id), QStringLiteral("Д"));
             state.store_path = path;
         },
         "Локальная база недоступна"},
        {"creation while busy",
         [&] {
             set_busy(window, true);
             window.create_group(qstring_from_utf8(bob_id + "," + carol_id), "Г");
             window.create_direct(qstring_from_utf8(bob_id), "Д");
             set_busy(window, false);
         },
         ""},
    };
    server().control("clear_requests");
    for (const auto& c : cases) {
        const QString marker = QStringLiteral("before");
        set_status(window, marker);
        c.act();
        EXPECT_FALSE(window.busy()) << c.name;
        EXPECT_EQ(window.status(), c.status.empty() ? marker : qstring_from_utf8(c.status))
            << c.name;
    }
    pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(all_requests(), 0u);

    // What was refused comes back as typed, in order, for the window to keep; blanks and
    // edits of rows that do not exist do not.
    std::vector<std::string> messages_back;
    for (QString text = window.take_returned_message(); !text.isEmpty();
         text = window.take_returned_message()) {
        messages_back.push_back(utf8_from_qstring(text));
    }
    EXPECT_EQ(messages_back, (std::vector<std::string>{repeat("ж", 2049), std::string(4097, 'a'),
                                                       "hi", "hi", "hi"}));
    std::vector<std::pair<std::string, std::string>> edits_back;
    for (QStringList edit = window.take_returned_edit(); edit.size() == 2;
         edit = window.take_returned_edit()) {
        edits_back.emplace_back(utf8_from_qstring(edit[0]), utf8_from_qstring(edit[1]));
    }
    ASSERT_EQ(edits_back.size(), 3u);
    EXPECT_EQ(edits_back[0], std::pair(foreign.to_string(), std::string("моё")));
    EXPECT_EQ(edits_back[1], std::pair(voice.to_string(), std::string("текст")));
    EXPECT_EQ(edits_back[2].second, "x");  // the message no longer shown, under its own id

    // An edit where no device but this one is stored: nothing to send it to.
    const Uuid alone = Uuid::new_v4();
    ASSERT_TRUE(store::save_conversation(
        alice->store, {alone, records::ConversationKind::group, {alice->device_id}, DateTime{}},
        "Один", std::nullopt));
    state.selected_conversation = alone;
    state.messages = {MessageRow{
        std::nullopt, "моё", "text", {}, Uuid::new_v4(), alice->device_id, 3, true, false, false}};
    window.edit_message(0, QStringLiteral("новое"));
    EXPECT_FALSE(window.busy());
    EXPECT_EQ(window.status(), QStringLiteral("Для этого чата не сохранены участники"));
    EXPECT_EQ(window.take_returned_edit(),
              QStringList({qstring_from_utf8(state.messages[0].client_event_id.to_string()),
                           QStringLiteral("новое")}));
}

// What the server or the delivery roster refuses arrives as the result's text.
TEST_F(SendingTest, RefusalsFromTheServerAndTheRosterAreReported) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    auto carol = ready_device("Carol");
    ChatBackend& window = window_of(*alice);
    const std::string members = bob->device_id.to_string() + "," + carol->device_id.to_string();

    struct Case {
        std::string name;
        bj::object injection;
        std::string status;
    };
    const std::vector<Case> creation{
        {"409", {{"status", 409}, {"body", "{}"}}, "Сервер отклонил создание группы: HTTP 409"},
        {"dropped", {{"drop", true}}, "Нет соединения с сервером"},
        {"not a conversation",
         {{"status", 200}, {"body", "{\"conversation\":1}"}},
         "Некорректный ответ сервера"},
    };
    for (const auto& c : creation) {
        bj::object rule = c.injection;
        rule["path"] = "/v1/conversations";
        rule["method"] = "POST";
        server().control("inject", rule);
        window.create_group(qstring_from_utf8(members), QStringLiteral("Группа"));
        EXPECT_TRUE(window.busy()) << c.name;
        wait_status(window, c.status);
        EXPECT_FALSE(window.busy()) << c.name;
        EXPECT_EQ(window.conversation_count(), 0) << c.name;
    }
    server().control(
        "inject",
        {{"path", "/v1/conversations"}, {"method", "POST"}, {"status", 403}, {"body", "{}"}});
    window.create_direct(qstring_from_utf8(bob->device_id.to_string()), QStringLiteral("Боб"));
    wait_status(window, "Сервер отклонил создание чата: HTTP 403");

    // The roster check: a stored peer the roster does not list, a stored member it does not.
    const Uuid direct = create(window, false, bob->device_id.to_string(), "Боб");
    auto record = [&](records::ConversationKind kind, std::vector<Uuid> ids) {
        return records::Conversation{direct, kind, std::move(ids), DateTime{}};
    };
    ASSERT_TRUE(store::save_conversation(
        alice->store, record(records::ConversationKind::direct, {alice->device_id, bob->device_id}),
        "Боб", Uuid::new_v4()));
    send(window, "кому?",
         "E2EE-отправка не подготовлена: selected peer is absent from the verified "
         "delivery roster");
    // Such a text can never be sent as it is: it comes back, and only while its own
    // conversation is shown (given back into another chat's composer, a Return would send it
    // to somebody it was not written for).
    ChatBackendState& state = backend_state_mut(window);
    state.selected_conversation = Uuid::new_v4();
    EXPECT_EQ(window.take_returned_message(), QString());
    state.selected_conversation = direct;
    EXPECT_EQ(window.take_returned_message(), QStringLiteral("кому?"));
    EXPECT_EQ(window.take_returned_message(), QString());
    const Uuid group = create(window, true, members, "Трое");
    ASSERT_TRUE(store::save_conversation(
        alice->store,
        records::Conversation{group,
                              records::ConversationKind::group,
                              {alice->device_id, bob->device_id, carol->device_id, Uuid::new_v4()},
                              DateTime{}},
        "Трое", std::nullopt));
    send(window, "всем?",
         "E2EE-отправка не подготовлена: local group membership contradicts the verified "
         "delivery roster");
    // Nothing was queued by either.
    EXPECT_EQ(window.message_count(), 0);
}

// A send the server fails (500, or a connection dropped) stays pending in the outbox and
// goes out with a later flush, once. So does one whose acceptance reply was cut off.
TEST_F(SendingTest, FailedDeliveryStaysPendingAndIsSentExactlyOnce) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    ChatBackend& window = window_of(*alice);
    const Uuid conversation = create(window, false, bob->device_id.to_string(), "Боб");

    const std::vector<bj::object> failures{{{"status", 500}, {"body", "{}"}}, {{"drop", true}}};
    int sent = 0;
    for (const auto& failure : failures) {
        bj::object rule = failure;
        rule["path"] = "/v2/events";
        rule["method"] = "POST";
        server().control("inject", rule);
        send(window, "попытка " + std::to_string(sent),
             "Сообщение зашифровано и осталось в outbox");
        ASSERT_EQ(window.message_count(), sent + 1);
        EXPECT_TRUE(window.message_is_pending(sent));
        ++sent;
        // After its back-off the next send's flush takes the failed item along.
        pump_for(std::chrono::milliseconds(700));
        send(window, "следом " + std::to_string(sent), "E2EE-сообщение отправлено");
        ++sent;
        ASSERT_EQ(window.message_count(), sent);
        for (int i = 0; i < sent; ++i) EXPECT_FALSE(window.message_is_pending(i)) << i;
    }

    // The server takes the event but the reply is cut: the item is held by its claim until
    // the lease runs out, then sent again, and the server answers it as the duplicate it is.
    server().control("inject", {{"path", "/v2/events"}, {"method", "POST"}, {"cut_body", true}});
    send(window, "оборванный ответ", "Сообщение зашифровано и осталось в outbox");
    ++sent;
    EXPECT_TRUE(window.message_is_pending(sent - 1));
    const std::int64_t after_lease = now_unix_ms() + 10 * 60 * 1000;
    auto flushed = run_async(outbox::flush_outbox(
        alice->client(), after_lease,
        outbox::resealer_for(alice->device_client(), sync::verified_roster_fetcher())));
    ASSERT_TRUE(flushed) << flushed.error().full();
    refresh_views(window);
    EXPECT_FALSE(window.message_is_pending(sent - 1));

    const auto counts = delivered_to(bob->device_id);
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(sent));
    for (const auto& [id, count] : counts) EXPECT_EQ(count, 1) << id;
    own_sync_cycle(*bob);
    EXPECT_EQ(stored_texts(*bob, conversation).size(), static_cast<std::size_t>(sent));
}

// The server refuses one message every time it is sent (a rule aimed at its event): with a
// 409, or with a 403 while the same session is accepted for the conversation's roster. The
// message is set aside and shown as not delivered, with the refusal in the status line; the
// next message of the conversation goes out at once, and the refused one is never sent again.
TEST_F(SendingTest, AMessageTheServerRefusesIsNotDeliveredAndHoldsNothingBack) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    ChatBackend& window = window_of(*alice);
    const Uuid conversation = create(window, false, bob->device_id.to_string(), "Боб");
    std::vector<std::string> delivered;
    for (const int status : {409, 403}) {
        SCOPED_TRACE(status);
        server().control("inject", {{"path", "/v2/events"},
                                    {"method", "POST"},
                                    {"same_event", true},
                                    {"status", status},
                                    {"body", "{\"error\":\"refused\"}"},
                                    {"times", -1}});
        const int refused = window.message_count();
        send(window, "отклоняется " + std::to_string(status),
             "Сообщение не доставлено: server returned HTTP " + std::to_string(status));
        ASSERT_EQ(window.message_count(), refused + 1);
        EXPECT_FALSE(window.message_is_pending(refused));
        EXPECT_TRUE(window.message_is_failed(refused));
        EXPECT_EQ(window.message_at(refused),
                  qstring_from_utf8("отклоняется " + std::to_string(status)));

        send(window, "следом " + std::to_string(status), "E2EE-сообщение отправлено");
        delivered.push_back("следом " + std::to_string(status));
        EXPECT_FALSE(window.message_is_pending(refused + 1));
        EXPECT_FALSE(window.message_is_failed(refused + 1));
        EXPECT_TRUE(window.message_is_failed(refused));
        server().control("clear_injections");

        // Later flushes leave it alone.
        const QString id = window.message_event_id(refused);
        auto flushed = run_async(outbox::flush_outbox(
            alice->client(), now_unix_ms() + 3'600'000,
            outbox::resealer_for(alice->device_client(), sync::verified_roster_fetcher())));
        ASSERT_TRUE(flushed) << flushed.error().full();
        EXPECT_EQ(flushed->sent + flushed->failed, 0u);
        std::size_t tries = 0;
        for (const auto& request : server().requests("/v2/events")) {
            tries += std::string(request.at("body").as_string()).find(id.toStdString()) !=
                     std::string::npos;
        }
        EXPECT_EQ(tries, 1u);
    }
    own_sync_cycle(*bob);
    EXPECT_EQ(stored_texts(*bob, conversation), delivered);
}

// A send or an edit that cannot go now (here: the server gone while the delivery roster is
// fetched) is not given back: it stays kept and shown as pending in its conversation, the
// later ones of the conversation wait behind it, and the sync loop's next cycle sends them
// all, once each, in the order they were written.
TEST_F(SendingTest, WhatCannotGoNowWaitsPendingAndGoesWithTheNextCycleInOrder) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    ChatBackend& window = window_of(*alice);
    const Uuid conversation = create(window, false, bob->device_id.to_string(), "Боб");
    QtThreadHandle handle = clone_qt_thread_handle(window);
    const auto workers_done = [&] { return pump_until([&] { return handle.use_count() == 2; }); };

    server().control("clear_requests");
    server().control("inject", {{"path", "/v2/conversations/*"}, {"drop", true}, {"times", -1}});
    window.send_message(QStringLiteral("  Длинное первое сообщение, которое не дошло\t"));
    window.send_message(QStringLiteral("второе"));
    ASSERT_TRUE(workers_done());
    ASSERT_EQ(window.message_count(), 2);
    EXPECT_EQ(window.message_at(0), QStringLiteral("Длинное первое сообщение, которое не дошло"));
    EXPECT_EQ(window.message_at(1), QStringLiteral("второе"));
    EXPECT_TRUE(window.message_is_pending(0));
    EXPECT_TRUE(window.message_is_pending(1));
    EXPECT_FALSE(window.busy());
    EXPECT_TRUE(window.status().startsWith(QStringLiteral("E2EE-отправка не подготовлена: ")))
        << window.status().toStdString();
    EXPECT_EQ(window.take_returned_message(), QString());

    // An edit of the waiting message waits behind it and shows on its row meanwhile.
    window.edit_message(0, QStringLiteral(" первое, исправленное "));
    ASSERT_TRUE(workers_done());
    EXPECT_EQ(window.message_at(0), QStringLiteral("первое, исправленное"));
    EXPECT_TRUE(window.message_is_edited(0));
    EXPECT_TRUE(window.message_is_pending(0));
    EXPECT_EQ(window.take_returned_edit(), QStringList());
    EXPECT_TRUE(server().requests("/v2/events").empty());

    // The server is back: the next cycle sends what waited.
    server().control("clear_injections");
    apply_sync_progress(window, true, QStringLiteral("E2EE-синхронизация активна"));
    ASSERT_TRUE(pump_until([&] {
        return window.message_count() == 2 && !window.message_is_pending(0) &&
               !window.message_is_pending(1);
    }));
    ASSERT_TRUE(workers_done());
    own_sync_cycle(*bob);
    EXPECT_EQ(stored_texts(*bob, conversation),
              (std::vector<std::string>{"первое, исправленное", "второе"}));
    const auto counts = delivered_to(bob->device_id);
    EXPECT_EQ(counts.size(), 3u);
    for (const auto& [id, count] : counts) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(window.take_returned_message(), QString());
}

// Each conversation's queue goes on its own: while one conversation's roster request hangs at
// the server, a message written in another chat afterwards is sealed and sent, and the held
// one follows once the server answers.
TEST_F(SendingTest, AHangingRosterHoldsBackOnlyItsOwnConversation) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    auto carol = ready_device("Carol");
    ChatBackend& window = window_of(*alice);
    const Uuid with_bob = create(window, false, bob->device_id.to_string(), "Боб");
    const Uuid with_carol = create(window, false, carol->device_id.to_string(), "Кэрол");
    ChatBackendState& state = backend_state_mut(window);

    const std::string held_roster =
        "/v2/conversations/" + with_bob.to_string() + "/delivery-roster";
    server().control("inject", {{"path", held_roster}, {"hold", true}});
    state.selected_conversation = with_bob;
    window.send_message(QStringLiteral("Бобу, пока сервер молчит"));
    ASSERT_TRUE(pump_until([&] { return server().control("held").at("count").as_int64() == 1; }));
    state.selected_conversation = with_carol;
    send(window, "Кэрол, сразу", "E2EE-сообщение отправлено");
    own_sync_cycle(*carol);
    EXPECT_EQ(stored_texts(*carol, with_carol), (std::vector<std::string>{"Кэрол, сразу"}));

    server().control("release_held");
    state.selected_conversation = with_bob;
    refresh_views(window);
    ASSERT_TRUE(pump_until([&] {
        refresh_views(window);
        return window.message_count() == 1 && !window.message_is_pending(0);
    }));
    own_sync_cycle(*bob);
    EXPECT_EQ(stored_texts(*bob, with_bob), (std::vector<std::string>{"Бобу, пока сервер молчит"}));
}

// A conversation reaches the server, and its reader, in the order it was written: a message
// that could not go out (a 500, a stalled request, a dropped connection) holds back the next
// message and an edit of itself written while it was still pending, and once it goes they
// follow it, so the edit is applied on both sides.
TEST_F(SendingTest, MessagesAndTheEditOfAPendingOneArriveInTheOrderTheyWereWritten) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    ChatBackend& window = window_of(*alice);
    const Uuid conversation = create(window, false, bob->device_id.to_string(), "Боб");
    QtThreadHandle handle = clone_qt_thread_handle(window);
    const auto workers_done = [&] { return pump_until([&] { return handle.use_count() == 2; }); };
    // Stored events and outbox items of the conversation, edits included.
    const auto queued = [&] {
        auto page = store::load_message_window(alice->store, conversation, alice->device_id, 500);
        return page ? page->fetched_rows : 0u;
    };

    struct Case {
        std::string name;
        bj::object failure;
    };
    const std::vector<Case> cases{
        {"500", {{"status", 500}, {"body", "{}"}}},
        {"stall", {{"stall", true}}},
        {"drop", {{"drop", true}}},
    };
    std::vector<std::string> written;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failing server fails every try until it is mended; a stalled request ends when
        // its connection is closed.
        bj::object rule = c.failure;
        rule["path"] = "/v2/events";
        rule["method"] = "POST";
        rule["times"] = c.name == "stall" ? 1 : 1000;
        server().control("inject", rule);
        const std::size_t posted = server().requests("/v2/events").size();
        const std::size_t before = queued();
        const int at = window.message_count();

        window.send_message(qstring_from_utf8("первое " + c.name));
        ASSERT_TRUE(pump_until([&] { return queued() == before + 1; }));
        window.send_message(qstring_from_utf8("второе " + c.name));
        ASSERT_TRUE(pump_until([&] { return window.message_count() == at + 2; }));
        ASSERT_TRUE(window.message_is_pending(at));
        window.edit_message(at, qstring_from_utf8("первое, исправленное " + c.name));
        ASSERT_TRUE(pump_until([&] { return queued() == before + 3; }));
        if (c.name == "stall") {
            // While the first is in flight nothing overtakes it; then its connection ends.
            pump_for(std::chrono::milliseconds(300));
            EXPECT_EQ(posted_ids(posted).size(), 1u);
            server().control("release_stalled");
        }
        ASSERT_TRUE(workers_done());
        const QString first = window.message_event_id(at);
        const QString second = window.message_event_id(at + 1);
        if (c.name != "stall") {
            // Only the first was tried: the rest waits for it.
            for (const QString& id : posted_ids(posted)) EXPECT_EQ(id, first);
            EXPECT_TRUE(window.message_is_pending(at));
            EXPECT_TRUE(window.message_is_edited(at));
            EXPECT_TRUE(window.message_is_pending(at + 1));
        }

        // The server is mended; a flush after the first one's back-off sends what is left:
        // the first, the second, then the edit.
        server().control("clear_injections");
        auto flushed = run_async(outbox::flush_outbox(
            alice->client(), now_unix_ms() + 60'000,
            outbox::resealer_for(alice->device_client(), sync::verified_roster_fetcher())));
        ASSERT_TRUE(flushed) << flushed.error().full();
        std::vector<QString> order = posted_ids(posted);
        order.erase(std::unique(order.begin(), order.end()), order.end());
        ASSERT_EQ(order.size(), 3u);
        EXPECT_EQ(order[0], first);
        EXPECT_EQ(order[1], second);
        written.push_back("первое, исправленное " + c.name);
        written.push_back("второе " + c.name);
    }
    own_sync_cycle(*bob);
    EXPECT_EQ(stored_texts(*bob, conversation), written);
    EXPECT_EQ(stored_texts(*alice, conversation), written);
    refresh_views(window);
    for (int i = 0; i < window.message_count(); ++i) EXPECT_FALSE(window.message_is_pending(i));
}

}  // namespace

namespace {

// The rows of a conversation in a device's store with the given content kind.
std::vector<store::MessageRow> stored_rows_of_kind(const Device& device, const Uuid& conversation,
                                                   std::string_view kind) {
    std::vector<store::MessageRow> rows;
    auto page = store::load_message_window(device.store, conversation, device.device_id, 50);
    if (page) {
        for (const auto& row : page->rows) {
            if (row.content_kind == kind) rows.push_back(row);
        }
    }
    return rows;
}

}  // namespace

TEST_F(SendingTest, HangUpRecordReachesThePeerWhoseCallPollEndsTheCall) {
    auto alice = ready_device("Alice");
    auto bob = ready_device("Bob");
    ChatBackend& window = window_of(*alice);
    const Uuid conversation = create(window, false, bob->device_id.to_string(), "Боб");

    // Both sides in the same call.
    const Uuid call = Uuid::new_v4();
    const std::int64_t now = now_unix_ms();
    auto enter_call = [&](ChatBackend& w) {
        ChatBackendState& state = backend_state_mut(w);
        state.call_flags = make_call_flags(true, true);
        state.active_call_offer = CallRecord{call, conversation, now, now + 60'000};
        set_call_active(w, true);
    };
    enter_call(window);
    window.toggle_call();
    EXPECT_EQ(window.call_phase(), QStringLiteral("ending"));

    // The record goes out in the background; Bob's sync stores it as Alice's hang-up.
    std::vector<store::MessageRow> rows;
    ASSERT_TRUE(pump_until([&] {
        own_sync_cycle(*bob);
        rows = stored_rows_of_kind(*bob, conversation, "call_hangup");
        return !rows.empty();
    }));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].is_own);
    EXPECT_EQ(
        bj::parse(std::string(rows[0].body.begin(), rows[0].body.end())),
        bj::parse(R"({"version":1,"call_id":")" + call.to_string() + R"(","conversation_id":")" +
                  conversation.to_string() + R"(","action":"hangup"})"));

    ChatBackend& bob_window = window_of(*bob);
    backend_state_mut(bob_window).selected_conversation = conversation;
    refresh_views(bob_window);
    enter_call(bob_window);
    bob_window.refresh_call_state();
    EXPECT_EQ(bob_window.call_phase(), QStringLiteral("ended"));
    EXPECT_EQ(bob_window.call_detail(), QStringLiteral("Собеседник завершил защищённый звонок"));
    EXPECT_FALSE(backend_state(bob_window).call_flags->running->load());
}
