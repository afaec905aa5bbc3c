// Linking this device to an existing account, through ChatBackend against the loopback test
// server's relay, with the Secret Service of a private keyring (tests/api/with_keyring.sh).
// The trusted device is played by an independent issuer in Python (tests/crypto/noise_peer.py:
// dissononce, hashlib, hmac) that the test drives through the server's control interface:
// it reads the new device's message 1 from the relay, posts its message 2 there and checks
// message 3 and the words on its own side.

#include <gtest/gtest.h>
#include <sodium.h>

#include <QCoreApplication>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/account/account_link.hpp"
#include "backend/account/activation.hpp"
#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/core/worker.hpp"
#include "backend_test_support.hpp"
#include "chat_backend.hpp"
#include "python_peer.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/crypto/link_handshake.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/crypto_state.hpp"
#include "quorvel/trust/link_code.hpp"
#include "test_server.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using namespace std::chrono_literals;
using quorvel::crypto::testing::PythonPeer;
using quorvel::crypto::testing::text_member;
using quorvel::test::BackendOverStore;
using quorvel::test::pump_until;
using quorvel::testing::TestServer;
namespace secrets = quorvel::secret_store;
namespace bj = boost::json;

// Initialised before main, so the Qt application environment is registered before the tests start.
// GoogleTest owns the object; the pointer itself is not used again.
[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

QString q(std::string_view text) { return qstring_from_utf8(text); }

// Two lower-case digits per byte, high half first: 0x1f becomes "1f". The Python issuer receives
// its binary values in this form.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}
// Copies fixed-size containers, such as the bytes of a Uuid, into the vector that hex() takes.
template <class Container>
std::string hex_of(const Container& c) {
    return hex(std::vector<std::uint8_t>(c.begin(), c.end()));
}
std::vector<std::uint8_t> unhex(const std::string& text) {
    std::vector<std::uint8_t> out;
    // Reads digits in pairs, so an odd last digit is dropped: "abc" gives the single byte 0xab.
    // Text that does not start with a hex digit makes stoi throw.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}
// The decoded value is dereferenced without a check, so this is for text known to be valid
// base64url.
std::vector<std::uint8_t> unb64(std::string_view text) { return *decode_base64url(text); }
std::string b64(const std::vector<std::uint8_t>& bytes) { return encode_base64url(bytes); }

// Expiry times are compared with the server process's own, so this needs the system clock; a
// steady clock has no epoch that both processes could share.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Removes one keyring entry. The command's result is ignored, since the entry may not exist.
void clear_entry(std::string_view name) {
    const std::string command =
        "secret-tool clear service com.tarnwick.quorvel username " + std::string(name);
    (void)std::system(command.c_str());
}

// Hands the C++ word list to the issuer, so both sides pick their words from the same table. The
// words are inserted without JSON escaping and must therefore hold no quotes or backslashes.
std::string words_json() {
    std::string out = "[";
    for (std::size_t i = 0; i < crypto::kLinkSasWords.size(); ++i) {
        if (i) out += ',';
        out += '"' + std::string(crypto::kLinkSasWords[i]) + '"';
    }
    return out + "]";
}

// A link on the server's relay and its code.
struct Link {
    std::string id;
    std::string account_id;
    std::vector<std::uint8_t> capability;
    std::string origin;
    std::string code;
};

// One server serves the whole suite, while the entries, injections and request log are cleared for
// each test. Tests open windows through open_window() so that TearDown can wait for their workers
// before the store goes away.
class AccountLink : public BackendOverStore {
  protected:
    static void SetUpTestSuite() {
        server_ = new TestServer();
        // The CA file and address exist once the server's constructor has returned, and they are
        // set here before the first test opens a window.
        setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
        setenv("QUORVEL_SERVER_URL", server_->base_url().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static TestServer& server() { return *server_; }

    void SetUp() override {
        BackendOverStore::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // the keyring.
        ASSERT_TRUE(secrets::open_secret_service());
        // Keyring entries outlive a single test. Without this, a session or pickle key left by the
        // previous one would change what the next window finds.
        clear_entry(secrets::kSessionEntry);
        clear_entry(secrets::kPickleKeyEntry);
        server().control("clear_injections");
        server().control("clear_requests");
    }
    void TearDown() override {
        // Stalled and held requests are let go before the wait below; a worker blocked on one of
        // them would otherwise have to sit out its own time-out.
        server().control("clear_injections");
        server().control("release_stalled");
        server().control("release_held");
        close();
        // A handle with use_count 1 is held by handles_ alone, so no worker keeps a clone of it.
        // Events are pumped between the checks because a worker may still need the Qt loop to
        // finish. With no windows opened the condition holds at once.
        const bool ended = pump_until(
            [&] {
                test::pump_for(20ms);
                return std::all_of(handles_.begin(), handles_.end(),
                                   [](const QtThreadHandle& h) { return h.use_count() == 1; });
            },
            90s);
        EXPECT_TRUE(ended) << "a worker of a closed window still runs";
        handles_.clear();
        BackendOverStore::TearDown();
    }

    ChatBackend& open_window() {
        ChatBackend& b = open();
        // This extra clone outlives the window and lets TearDown see whether workers still hold
        // theirs.
        handles_.push_back(clone_qt_thread_handle(b));
        return b;
    }

    // Asks the server for a link and builds its code with the application's own encoder, so
    // origin, ids and capability agree with the relay. `args` goes to the server unchanged, for
    // example {"ttl_ms", 3000} for a short-lived link.
    Link create_link(bj::object args = {}) {
        const bj::object made = server().control("link_create", std::move(args));
        Link link;
        link.id = std::string(made.at("link_id").as_string());
        link.account_id = std::string(made.at("account_id").as_string());
        link.capability = unb64(made.at("capability").as_string());
        link.origin = std::string(made.at("origin").as_string());
        std::array<std::uint8_t, 32> cap{};
        // The encoder takes exactly 32 bytes, so the capability from the server must not be longer
        // than this array.
        std::copy(link.capability.begin(), link.capability.end(), cap.begin());
        link.code = *trust::build_manual_link_code(link.origin, *Uuid::parse(link.account_id),
                                                   *Uuid::parse(link.id), cap);
        return link;
    }

    // The target's frames on the relay so far.
    std::vector<std::string> target_frames(const Link& link) {
        const bj::object state = server().control("link_state", {{"link_id", link.id}});
        std::vector<std::string> out;
        for (const auto& f : state.at("frames").at("target").as_array())
            out.emplace_back(f.as_string());
        return out;
    }
    // `number` counts from 1 among the target's own frames: 1 is handshake message 1 and 2 is
    // message 3, because message 2 comes from the issuer. On a time-out the test is marked failed
    // and an empty string is returned.
    std::string wait_for_target_frame(const Link& link, std::size_t number) {
        std::vector<std::string> frames;
        EXPECT_TRUE(pump_until([&] {
            frames = target_frames(link);
            return frames.size() >= number;
        }));
        return frames.size() >= number ? frames[number - 1] : std::string();
    }

    // The issuer reads message 1 and answers with its hello; `extra` changes the hello.
    std::vector<std::uint8_t> issuer_message2(PythonPeer& issuer, const Link& link,
                                              const std::string& message1,
                                              const std::string& extra = "") {
        // `extra` is spliced in just before the closing brace, so it must begin with a comma, as
        // in ,"hello_kind":2. The filler values have the lengths of real ones: 32 hex digits make
        // a 16-byte id and 64 make a 32-byte hash.
        const std::string request =
            R"({"op":"issuer_start","origin":")" + link.origin + R"(","account_id":")" +
            hex_of(Uuid::parse(link.account_id)->bytes) + R"(","link_id":")" +
            hex_of(Uuid::parse(link.id)->bytes) + R"(","capability":")" + hex(link.capability) +
            R"(","issuer_device_id":")" + std::string(32, '1') + R"(","issuer_bundle_digest":")" +
            std::string(64, 'b') + R"(","trust_sequence":4,"trust_head_hash":")" +
            std::string(64, 'e') + R"(","revocation_epoch":1,"expires_at_ms":)" +
            std::to_string(wall_ms() + 60'000) + R"(,"message1":")" + hex(unb64(message1)) + "\"" +
            extra + "}";
        const bj::object started = issuer.call(request);
        // A function that returns a value cannot use ASSERT, so an issuer error is recorded here
        // and the test runs on.
        EXPECT_EQ(text_member(started, "error"), "");
        return unhex(text_member(started, "message2"));
    }
    void post_issuer_frame(const Link& link, const std::vector<std::uint8_t>& frame) {
        server().control("link_post",
                         {{"link_id", link.id}, {"sender_role", "issuer"}, {"frame", b64(frame)}});
    }

    // Starts the link from the window's side; the issuer answers as given.
    void connect(ChatBackend& b, const Link& link, const std::string& name = "Ноутбук") {
        b.connect_existing_account(q(link.code), q(name));
        // The call returns with the work still running, and the busy flag and "handshake" state
        // are already set. A failed ASSERT leaves just this helper, not the calling test.
        ASSERT_TRUE(b.busy()) << b.status().toStdString();
        ASSERT_EQ(b.target_link_state(), QStringLiteral("handshake"));
    }
    void wait_idle(ChatBackend& b) {
        // The limit is long because some tests wait for a network request to reach its own
        // time-out.
        ASSERT_TRUE(pump_until([&] { return !b.busy(); }, 90s)) << b.status().toStdString();
    }

    // A whole successful handshake; the issuer's words.
    std::string link_to_sas(ChatBackend& b, PythonPeer& issuer, const Link& link) {
        connect(b, link);
        const std::string m1 = wait_for_target_frame(link, 1);
        post_issuer_frame(link, issuer_message2(issuer, link, m1));
        // The window sends message 3 after it has accepted message 2. Its arrival does not mean
        // the result was applied, hence the wait for idle before the words are compared.
        const std::string m3 = wait_for_target_frame(link, 2);
        wait_idle(b);
        // The issuer checks message 3 and derives the words on its own side, which gives the tests
        // a value computed independently of the C++ code.
        const bj::object finished =
            issuer.call(R"({"op":"issuer_finish","message3":")" + hex(unb64(m3)) + R"(","words":)" +
                        words_json() + "}");
        EXPECT_EQ(text_member(finished, "error"), "");
        return text_member(finished, "sas");
    }

    // Opens the window's database file anew on each call, so checks see what was written to disk
    // and not what the window holds in memory.
    store::ClientStore local_store() const { return store::ClientStore{database_path().string()}; }
    std::string stored_identity_device() {
        // This creates a pickle key when none is stored, so a call can itself add the entry. An
        // empty result means that no identity was found.
        auto key = secrets::load_or_create_pickle_key();
        auto identity = crypto_state::load_e2ee_identity(local_store(), *key);
        return identity ? identity->device_id.to_string() : std::string();
    }

    // The end state shared by the failures of a started attempt: idle, state "error", the exact
    // text, and neither words nor a pending link that could still be confirmed.
    void expect_failed(ChatBackend& b, const std::string& text) {
        EXPECT_FALSE(b.busy());
        EXPECT_EQ(b.target_link_state(), QStringLiteral("error"));
        EXPECT_EQ(b.status(), q(text));
        EXPECT_EQ(b.target_link_sas(), QString());
        EXPECT_FALSE(backend_state(b).pending_target_link.has_value());
    }

    // One clone per opened window, released in TearDown after the workers have ended.
    std::vector<QtThreadHandle> handles_;
    static inline TestServer* server_ = nullptr;
};

// Follows one link from start to cancel: equal words on both sides, a stored identity, a working
// transport, then a confirmation that stops at the presence check without activating the account.
TEST_F(AccountLink, MatchingWordsOnBothDevicesThenConfirmEndsAtThePresenceCheck) {
    ChatBackend& b = open_window();
    PythonPeer issuer("noise_peer.py");
    const Link link = create_link();
    const std::string issuer_sas = link_to_sas(b, issuer, link);

    EXPECT_EQ(b.target_link_state(), QStringLiteral("sas_ready"));
    EXPECT_EQ(b.target_link_sas(), q(issuer_sas));
    EXPECT_EQ(b.status(), q(kCompareWordsText));
    const auto& pending = backend_state(b).pending_target_link;
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->display_name, "Ноутбук");
    EXPECT_EQ(pending->code.link_id.to_string(), link.id);
    // The relay was opened by the capability alone, never by a token.
    for (const auto& r : server().requests("/v2/device-links/" + link.id + "/noise")) {
        EXPECT_TRUE(r.at("authorization").is_null());
        EXPECT_EQ(unb64(r.at("link_capability").as_string()), link.capability);
    }
    // The identity used in the handshake is stored and is the one the issuer saw.
    EXPECT_EQ(stored_identity_device(), pending->keys.device_id.to_string());

    // Both sides hold the same transport: a message from the new device opens on the issuer.
    auto& transport = backend_state_mut(b).pending_target_link->result.transport;
    const std::vector<std::uint8_t> hello = {'h', 'i'};
    const auto sealed = transport.encrypt(hello);
    ASSERT_TRUE(sealed.ok());
    const bj::object opened =
        issuer.call(R"({"op":"decrypt","ciphertext":")" + hex(*sealed) + "\"}");
    EXPECT_EQ(text_member(opened, "plaintext"), hex(hello));

    b.confirm_existing_account_sas();
    EXPECT_EQ(b.target_link_state(), QStringLiteral("presence_unavailable"));
    EXPECT_EQ(b.status(),
              QStringLiteral("Управление доверенными устройствами доступно только с системной "
                             "проверкой пользователя"));
    // Confirming keeps the words and the pending link, so the user can still cancel from this
    // state.
    EXPECT_EQ(b.target_link_sas(), q(issuer_sas));
    EXPECT_TRUE(backend_state(b).pending_target_link.has_value());
    EXPECT_FALSE(b.activated());

    b.cancel_existing_account_link();
    EXPECT_EQ(b.target_link_state(), QStringLiteral("idle"));
    EXPECT_EQ(b.target_link_sas(), QString());
    EXPECT_FALSE(backend_state(b).pending_target_link.has_value());
    // Without a pending link, confirming changes nothing.
    test::ChangeCounter changes(b);
    // The counter is created after the cancel, so it sees just what this second confirmation does.
    b.confirm_existing_account_sas();
    EXPECT_EQ(changes.total(), 0);
}

TEST_F(AccountLink, ChecksOnTheWindowSideChangeOnlyTheStatus) {
    ChatBackend& b = open_window();
    const Link link = create_link();
    // Same ids and capability under another origin: the code is well formed, and the origin
    // comparison is what has to refuse it.
    const std::string other_origin = [&] {
        std::array<std::uint8_t, 32> cap{};
        std::copy(link.capability.begin(), link.capability.end(), cap.begin());
        return *trust::build_manual_link_code(
            "https://other.example", *Uuid::parse(link.account_id), *Uuid::parse(link.id), cap);
    }();
    std::string inner_space = link.code;
    // The space goes inside the code, where trimming the ends cannot remove it.
    inner_space.insert(10, " ");
    const std::string name_name = std::string(kLinkNameMissingText);
    const std::string broken = std::string(kLinkCodeBrokenText);
    struct Case {
        std::string code;
        std::string name;
        std::string status;
    };
    // The name cases use a valid code, so the name decides. U+3000, the ideographic space, counts
    // as blank, and 81 characters is one over the limit; the next test shows that 80 pass.
    const std::vector<Case> cases{
        {link.code, " \t\u3000", name_name},
        {link.code, "", name_name},
        {link.code, std::string(81, 'a'), name_name},
        {inner_space, "Ноутбук", broken},
        {"", "Ноутбук", broken},
        {link.code.substr(0, link.code.size() - 4), "Ноутбук", broken},
        {other_origin, "Ноутбук", std::string(kLinkCodeOtherServerText)},
    };
    for (const auto& c : cases) {
        // Resetting the text makes each case prove its own message; several neighbours expect the
        // same one and could otherwise pass on a leftover.
        set_status(b, q("before"));
        b.connect_existing_account(q(c.code), q(c.name));
        EXPECT_EQ(b.status(), q(c.status)) << c.code << " / " << c.name;
        EXPECT_FALSE(b.busy());
        EXPECT_EQ(b.target_link_state(), QStringLiteral("idle"));
    }
    // The refusals happen locally, before any frame goes to the relay.
    EXPECT_TRUE(server().requests("/v2/device-links/" + link.id + "/noise").empty());

    // Busy or activated: nothing changes, not even the status.
    for (auto flag : {&set_busy, &set_activated}) {
        // The flag is raised before the counter exists, so its own change notification is not
        // counted.
        flag(b, true);
        test::ChangeCounter changes(b);
        b.connect_existing_account(q(link.code), q("Ноутбук"));
        EXPECT_EQ(changes.total(), 0);
        flag(b, false);
    }
}

TEST_F(AccountLink, SpacesAroundTheCodeAndALongNameAreTrimmed) {
    ChatBackend& b = open_window();
    PythonPeer issuer("noise_peer.py");
    const Link link = create_link();
    // 79 letters plus one Cyrillic letter make 80 characters but 81 bytes in UTF-8. Acceptance
    // shows that the limit counts characters and not bytes.
    const std::string name = std::string(79, 'a') + "я";
    // Spaces, a newline and a tab surround the two values; the stored display_name is compared
    // below with the bare name.
    b.connect_existing_account(q("  " + link.code + "\n"), q(" " + name + " \t "));
    ASSERT_TRUE(b.busy()) << b.status().toStdString();
    post_issuer_frame(link, issuer_message2(issuer, link, wait_for_target_frame(link, 1)));
    wait_idle(b);
    ASSERT_EQ(b.target_link_state(), QStringLiteral("sas_ready")) << b.status().toStdString();
    EXPECT_EQ(backend_state(b).pending_target_link->display_name, name);
}

TEST_F(AccountLink, CodeOfTheSameHostWithAnExplicitPortIsAnotherServer) {
    ChatBackend& b = open_window();
    const Link link = create_link();
    // The test server's origin carries a port; the same host written without it, and with
    // the default port, are other origins.
    const std::string origin = link.origin;
    const std::string host = origin.substr(0, origin.rfind(':'));
    std::array<std::uint8_t, 32> cap{};
    std::copy(link.capability.begin(), link.capability.end(), cap.begin());
    const auto code = trust::build_manual_link_code(host, *Uuid::parse(link.account_id),
                                                    *Uuid::parse(link.id), cap);
    // The code itself is valid, so the refusal below comes from comparing origins and not from
    // parsing.
    ASSERT_TRUE(code.ok());
    b.connect_existing_account(q(*code), q("Ноутбук"));
    EXPECT_EQ(b.status(), q(kLinkCodeOtherServerText));
    EXPECT_EQ(b.target_link_state(), QStringLiteral("idle"));
}

TEST_F(AccountLink, BrokenIssuerAnswersEndInAnErrorAndARetryKeepsTheDevice) {
    ChatBackend& b = open_window();
    PythonPeer issuer("noise_peer.py");
    struct Case {
        const char* what;
        std::string extra;  // changes to the issuer's hello
        bool flip;          // a bit of message 2 flipped on its way
        const char* text;
    };
    // The first two change what the hello is bound to and share one error; the third keeps the
    // binding but has the wrong kind. The last leaves the hello alone and damages the encrypted
    // message, so it fails earlier, at decryption.
    const std::vector<Case> cases{
        {"hello of another link", R"(,"hello_link_id":")" + std::string(32, '9') + "\"", false,
         "issuer Noise hello binding mismatch"},
        {"hello made for another origin", R"(,"hello_origin":"https://other.example")", false,
         "issuer Noise hello binding mismatch"},
        {"hello of another kind", R"(,"hello_kind":2)", false, "invalid issuer hello"},
        {"message 2 changed on the relay", "", true, "Noise message decryption failed"},
    };
    std::string device;
    for (const auto& c : cases) {
        const Link link = create_link();
        connect(b, link);
        auto m2 = issuer_message2(issuer, link, wait_for_target_frame(link, 1), c.extra);
        // One flipped bit in the middle byte is enough, because Noise messages are authenticated.
        if (c.flip) m2[m2.size() / 2] ^= 0x10;
        post_issuer_frame(link, m2);
        wait_idle(b);
        expect_failed(b, c.text);
        // Message 3 never left.
        EXPECT_EQ(target_frames(link).size(), 1u) << c.what;
        // Every attempt works with the one identity stored by the first.
        if (device.empty()) device = stored_identity_device();
        EXPECT_EQ(stored_identity_device(), device) << c.what;
    }

    // After the failures, a good link succeeds with the same device.
    const Link link = create_link();
    // The same window and issuer process go through a full handshake, so the failed attempts must
    // have left neither of them stuck.
    const std::string issuer_sas = link_to_sas(b, issuer, link);
    EXPECT_EQ(b.target_link_state(), QStringLiteral("sas_ready"));
    EXPECT_EQ(b.target_link_sas(), q(issuer_sas));
    EXPECT_EQ(backend_state(b).pending_target_link->keys.device_id.to_string(), device);
}

TEST_F(AccountLink, RelayRefusalsExpiryAndAStallEndTheAttempt) {
    ChatBackend& b = open_window();
    {  // an expired link: the relay refuses the first frame
        const Link link = create_link();
        // Expired before the window connects, so the refusal meets message 1 and not a later poll.
        server().control("link_expire", {{"link_id", link.id}});
        connect(b, link);
        wait_idle(b);
        expect_failed(b, "Noise relay frame rejected");
    }
    {  // a capability the relay does not know
        const Link link = create_link();
        Link forged = link;
        // Flips one bit of the capability and builds a new code from it. The code passes the
        // window's own checks, which leaves the refusal to the relay.
        forged.capability[0] ^= 1;
        std::array<std::uint8_t, 32> cap{};
        std::copy(forged.capability.begin(), forged.capability.end(), cap.begin());
        forged.code = *trust::build_manual_link_code(link.origin, *Uuid::parse(link.account_id),
                                                     *Uuid::parse(link.id), cap);
        connect(b, forged);
        wait_idle(b);
        expect_failed(b, "Noise relay frame rejected");
    }
    {  // a reply whose expiry is not after the poll's time
        const Link link = create_link();
        // The reply claims an expiry one millisecond before the present. The window must reject it
        // by its own clock, since the link on the server is still good.
        server().control("link_forge",
                         {{"link_id", link.id}, {"times", -1}, {"expires_at_ms", wall_ms() - 1}});
        connect(b, link);
        wait_idle(b);
        expect_failed(b, "Noise relay expiry is outside the accepted window");
    }
    {  // the relay keeps answering without frames; its reply arrives after its expiry
        // Three seconds leave time to post message 1 and still let the link expire soon within the
        // test.
        const Link link = create_link({{"ttl_ms", 3000}});
        connect(b, link);
        wait_for_target_frame(link, 1);
        server().control("inject", {{"method", "GET"},
                                    {"path", "/v2/device-links/" + link.id + "/noise"},
                                    {"hold", true}});
        // Waits until the server really holds one poll. Only then is the request known to be under
        // way before the expiry, with its reply still to come.
        ASSERT_TRUE(
            pump_until([&] { return server().control("held").at("count").as_int64() == 1; }));
        const std::int64_t expiry =
            server().control("link_state", {{"link_id", link.id}}).at("expires_at_ms").as_int64();
        // The expiry is read from the server and passed strictly before the reply is released, so
        // the window gets an answer that is already too late.
        ASSERT_TRUE(pump_until([&] { return wall_ms() > expiry; }));
        server().control("release_held");
        wait_idle(b);
        expect_failed(b, std::string(kLinkCodeExpiredText));
    }
    {  // a relay that accepts the poll and never answers: the request's time-out ends it
        const Link link = create_link();
        connect(b, link);
        wait_for_target_frame(link, 1);
        // Set after message 1 has arrived and limited to GET, so it hits the polling and not the
        // posting of the frame.
        server().control("inject", {{"method", "GET"},
                                    {"path", "/v2/device-links/" + link.id + "/noise"},
                                    {"stall", true}});
        // While the attempt runs, a second one is refused without a change.
        test::ChangeCounter changes(b);
        // A valid code with a different name: without the busy check this call would start a
        // second attempt on the same link.
        b.connect_existing_account(q(link.code), q("Другое"));
        EXPECT_EQ(changes.total(), 0);
        wait_idle(b);
        expect_failed(b, "poll target Noise relay");
    }
}

TEST_F(AccountLink, PollingGoesOnWhileTheIssuerHasNotAnswered) {
    ChatBackend& b = open_window();
    PythonPeer issuer("noise_peer.py");
    const Link link = create_link();
    connect(b, link);
    const std::string m1 = wait_for_target_frame(link, 1);
    const std::string noise = "/v2/device-links/" + link.id + "/noise";
    // Several empty polls, the link's expiry moved forward meanwhile.
    ASSERT_TRUE(pump_until([&] {
        std::size_t polls = 0;
        // The comparison adds 1 for a GET and 0 for the posted frame. Three polls show that an
        // empty reply leads to another request and not to an error.
        for (const auto& r : server().requests(noise)) polls += r.at("method") == "GET";
        return polls >= 3;
    }));
    // Later replies carry an expiry 90 seconds ahead, so the window must accept an expiry that
    // changes between polls.
    server().control("link_set_expiry",
                     {{"link_id", link.id}, {"expires_at_ms", wall_ms() + 90'000}});
    EXPECT_TRUE(b.busy());
    post_issuer_frame(link, issuer_message2(issuer, link, m1));
    wait_idle(b);
    EXPECT_EQ(b.target_link_state(), QStringLiteral("sas_ready")) << b.status().toStdString();
    for (const auto& r : server().requests(noise)) {
        if (r.at("method") == "GET") {
            // The sequence stays 0 in each poll because no issuer frame had been received when it
            // was sent, including the poll that brings message 2.
            EXPECT_EQ(r.at("query").as_string(), "receiver_role=target&after_sequence=0");
        }
    }
}

TEST_F(AccountLink, CancelDuringTheHandshakeDoesNotStopIt) {
    ChatBackend& b = open_window();
    PythonPeer issuer("noise_peer.py");
    const Link link = create_link();
    connect(b, link);
    const std::string m1 = wait_for_target_frame(link, 1);
    b.cancel_existing_account_link();
    // Cancelling resets the visible state at once but leaves busy set, so the running task still
    // blocks a new attempt.
    EXPECT_EQ(b.target_link_state(), QStringLiteral("idle"));
    EXPECT_TRUE(b.busy());
    // The task runs on; its result is applied as usual.
    post_issuer_frame(link, issuer_message2(issuer, link, m1));
    wait_idle(b);
    // The state goes from "idle" to "sas_ready" although the user cancelled; code that reacts to
    // these states must expect that step.
    EXPECT_EQ(b.target_link_state(), QStringLiteral("sas_ready"));
    EXPECT_FALSE(b.target_link_sas().isEmpty());
    // Now a pending link exists, and the same call removes its words.
    b.cancel_existing_account_link();
    EXPECT_EQ(b.target_link_state(), QStringLiteral("idle"));
    EXPECT_TRUE(b.target_link_sas().isEmpty());
}

TEST_F(AccountLink, AStoredAccountRefusesTheLinkBeforeAnyKeyIsMade) {
    ChatBackend& b = open_window();
    const Link link = create_link();
    // Written straight to the database while the window is open, so the window does not count
    // itself as activated and the attempt starts. The refusal then comes from the task, which
    // reads the store.
    ASSERT_TRUE(store::save_local_account(local_store(), {Uuid::new_v4(), Uuid::new_v4(), "Анна"}));
    connect(b, link);
    wait_idle(b);
    expect_failed(b, std::string(kAccountAlreadyActivatedText));
    // Neither a crypto snapshot nor a relay request exists, so the account check comes before key
    // creation and network use.
    EXPECT_FALSE(store::load_crypto_snapshot(local_store())->has_value());
    EXPECT_TRUE(server().requests("/v2/device-links/" + link.id + "/noise").empty());
}

TEST_F(AccountLink, AnInviteActivatesAfterAFailedLink) {
    ChatBackend& b = open_window();
    const Link link = create_link();
    server().control("link_expire", {{"link_id", link.id}});
    connect(b, link);
    wait_idle(b);
    expect_failed(b, "Noise relay frame rejected");
    // The failed link leaves its identity in the store. The test needs it there, to show that
    // activation copes with such a leftover.
    const std::string left = stored_identity_device();
    ASSERT_FALSE(left.empty());

    const std::string invite =
        std::string(server().control("issue_invite").at("invite").as_string());
    b.activate(q(invite), q("Анна"));
    ASSERT_TRUE(pump_until([&] { return !b.busy(); })) << b.status().toStdString();
    ASSERT_TRUE(b.activated()) << b.status().toStdString();
    // Activation takes a new device id and replaces the stored identity; the next check proves
    // that window and store agree on it.
    EXPECT_NE(b.device_id().toStdString(), left);
    EXPECT_EQ(stored_identity_device(), b.device_id().toStdString());
    // The synchronisation status may come after busy has cleared, so it gets a wait of its own.
    ASSERT_TRUE(pump_until([&] {
        return b.status() == QStringLiteral("E2EE-синхронизация активна");
    })) << b.status().toStdString();
    EXPECT_TRUE(b.e2ee_ready());
    // An activated device links no more.
    test::ChangeCounter changes(b);
    // A fresh link with a valid code and name, so activation is the one reason left for ignoring
    // the call.
    b.connect_existing_account(q(create_link().code), q("Ноутбук"));
    EXPECT_EQ(changes.total(), 0);
}

}  // namespace
