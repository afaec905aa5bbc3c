// The activation screen of the real window over an empty data directory, driven by clicks
// and keys against the loopback test server: its three steps and their texts in both
// languages, the server check at start, a refused invite, and an activation that makes the
// screen go away and starts sync.
//
// The account-link step against the server's relay and a Python issuer playing the trusted
// device: a pasted code, the words both devices show, the confirmation, and a cancel.
//
// Runs inside a private keyring (tests/api/with_keyring.sh).

#include <QColor>
#include <QGuiApplication>
#include <QQuickTextDocument>
#include <QTextDocument>

#include <filesystem>
#include <memory>
#include <string>

#include "python_peer.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/crypto/link_handshake.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "quorvel/trust/link_code.hpp"
#include "server_suite.hpp"
#include "test_env.hpp"
#include "window_drive.hpp"

Q_IMPORT_QML_PLUGIN(Quorvel_Tovin_plugin)

namespace {

using namespace quorvel;
using quorvel::test::DrivenWindow;
using quorvel::test::pump;
using quorvel::test::wait_until;

const QString kWelcome = QStringLiteral("Добро пожаловать");
const QString kSignIn = QStringLiteral("Вход в аккаунт");
const QString kSyncIdle = QStringLiteral("E2EE-синхронизация активна");

// secret-tool reports a failure when there was nothing to clear.
void clear_secrets() {
    for (const char* entry : {"default-session", "default-e2ee-pickle-key"}) {
        const std::string command =
            std::string("secret-tool clear service com.tarnwick.quorvel username ") + entry;
        (void)std::system(command.c_str());
    }
}

class ActivationWindow : public quorvel::testing::SharedServerSuite {
  protected:
    void SetUp() override {
        ASSERT_EQ(setenv("QUORVEL_SERVER_URL", server().base_url().c_str(), 1), 0);
        server().control("clear_injections");
        server().control("clear_requests");
        clear_secrets();
        data_ = std::make_unique<test::TempDir>();
        local_ = std::make_unique<test::ScopedEnv>("LOCALAPPDATA", data_->path().c_str());
    }
    void TearDown() override {
        local_.reset();
        data_.reset();
    }

    std::string issue_invite() {
        return std::string(server().control("issue_invite").at("invite").as_string());
    }

    QString heading(const DrivenWindow& w) const {
        return w.text_of(w.item(QStringLiteral("activationScreen")),
                         QStringLiteral("activationHeading"));
    }
    QString button_text(const DrivenWindow& w) const {
        QQuickItem* button = w.item(QStringLiteral("activationMainButton"));
        return button ? button->property("text").toString() : QString();
    }
    bool shown(const DrivenWindow& w, const char* name) const {
        return w.item(QString::fromLatin1(name)) != nullptr;
    }
    // The colour of the status line: the error colour for a failure or an unreachable
    // server, the online colour otherwise.
    QColor status_colour(const DrivenWindow& w) const {
        return w.item(QStringLiteral("activationStatusText"))->property("color").value<QColor>();
    }
    static inline const QColor kStatusOk{QStringLiteral("#8edcbe")};
    static inline const QColor kStatusFailed{QStringLiteral("#d88389")};

    // The sign-in step typed as a user does: name, Tab, token.
    void sign_in(DrivenWindow& w, const QString& name, const QString& token) {
        EXPECT_EQ(w.focus_name(), QStringLiteral("activationNameField"));
        w.type(name);
        w.key(Qt::Key_Tab);
        EXPECT_EQ(w.focus_name(), QStringLiteral("activationTokenField"));
        w.type(token);
    }

  private:
    std::unique_ptr<test::TempDir> data_;
    std::unique_ptr<test::ScopedEnv> local_;
};

TEST_F(ActivationWindow, StepsShowTheirTextsAndFieldsInBothLanguages) {
    DrivenWindow w;
    w.load();
    ChatBackend& backend = w.backend();
    ASSERT_FALSE(backend.activated());
    ASSERT_TRUE(shown(w, "activationScreen"));
    // The window asked the server at start.
    ASSERT_TRUE(wait_until([&] { return backend.online(); })) << backend.status().toStdString();
    EXPECT_EQ(backend.status(), QStringLiteral("Сервер подключён"));

    // Welcome: the main button has the keyboard; Space continues.
    EXPECT_EQ(heading(w), kWelcome);
    EXPECT_EQ(button_text(w), QStringLiteral("Продолжить"));
    EXPECT_TRUE(shown(w, "activationLinkButton"));
    for (const char* hidden : {"activationNameField", "activationTokenField", "activationCodeField",
                               "activationBackButton", "activationStatusRow", "activationNote"})
        EXPECT_FALSE(shown(w, hidden)) << hidden;
    EXPECT_EQ(w.focus_name(), QStringLiteral("activationMainButton"));
    w.key(Qt::Key_Space);
    ASSERT_TRUE(wait_until([&] { return heading(w) == kSignIn; }));

    // Sign in: name and token, the status row with the server's state, the note.
    EXPECT_EQ(button_text(w), QStringLiteral("Войти"));
    for (const char* visible : {"activationNameField", "activationTokenField",
                                "activationBackButton", "activationStatusRow", "activationNote"})
        EXPECT_TRUE(shown(w, visible)) << visible;
    EXPECT_FALSE(shown(w, "activationCodeField"));
    EXPECT_FALSE(shown(w, "activationLinkButton"));
    EXPECT_EQ(w.focus_name(), QStringLiteral("activationNameField"));
    EXPECT_EQ(w.item(QStringLiteral("activationNameField"))->property("placeholderText"),
              QStringLiteral("Ваше имя"));
    EXPECT_EQ(w.item(QStringLiteral("activationTokenField"))->property("placeholderText"),
              QStringLiteral("Токен доступа"));
    EXPECT_EQ(w.text_of(w.item(QStringLiteral("activationStatusRow")),
                        QStringLiteral("activationStatusText")),
              QStringLiteral("Сервер подключён"));
    EXPECT_EQ(w.item(QStringLiteral("activationStatusDot"))->property("color").value<QColor>(),
              w.js(QStringLiteral("accent")).value<QColor>());

    // Back, then the account-link step.
    w.click(w.item(QStringLiteral("activationBackButton")));
    ASSERT_EQ(heading(w), kWelcome);
    w.click(w.item(QStringLiteral("activationLinkButton")));
    EXPECT_EQ(heading(w), QStringLiteral("Подключить аккаунт"));
    EXPECT_EQ(button_text(w), QStringLiteral("Начать безопасное подключение"));
    EXPECT_TRUE(shown(w, "activationCodeField"));
    EXPECT_FALSE(shown(w, "activationTokenField"));
    EXPECT_FALSE(shown(w, "activationNote"));
    EXPECT_EQ(w.item(QStringLiteral("activationNameField"))->property("placeholderText"),
              QStringLiteral("Имя этого устройства"));

    // English labels follow the language at once.
    backend.setProperty("language", QStringLiteral("en"));
    EXPECT_EQ(heading(w), QStringLiteral("Connect account"));
    EXPECT_EQ(button_text(w), QStringLiteral("Start secure connection"));
    EXPECT_EQ(w.item(QStringLiteral("activationCodeField"))->property("placeholderText"),
              QStringLiteral("Full ZE1-… code"));
    w.click(w.item(QStringLiteral("activationBackButton")));
    EXPECT_EQ(heading(w), QStringLiteral("Welcome"));
    EXPECT_EQ(button_text(w), QStringLiteral("Continue"));
    w.click(w.item(QStringLiteral("activationMainButton")));
    EXPECT_EQ(heading(w), QStringLiteral("Sign in"));
    EXPECT_EQ(button_text(w), QStringLiteral("Sign in"));
    EXPECT_EQ(w.item(QStringLiteral("activationTokenField"))->property("placeholderText"),
              QStringLiteral("Access token"));

    // A server that stops answering turns the dot red once checked again.
    server().control("inject", {{"path", "/health"}, {"status", 503}, {"body", "down"}});
    backend.check_server();
    ASSERT_TRUE(wait_until([&] { return !backend.online(); }));
    EXPECT_EQ(w.text_of(w.item(QStringLiteral("activationStatusRow")),
                        QStringLiteral("activationStatusText")),
              QStringLiteral("Сервер недоступен"));
    EXPECT_EQ(w.item(QStringLiteral("activationStatusDot"))->property("color").value<QColor>(),
              QColor(QStringLiteral("#ef727b")));
}

TEST_F(ActivationWindow, RefusedInviteKeepsTheScreenAndAGoodOneSignsInAndSyncs) {
    DrivenWindow w;
    w.load();
    ChatBackend& backend = w.backend();
    ASSERT_TRUE(wait_until([&] { return backend.online(); }));
    w.click(w.item(QStringLiteral("activationMainButton")));
    ASSERT_EQ(heading(w), kSignIn);
    EXPECT_EQ(status_colour(w), kStatusOk) << "the server answers";

    // Empty fields are refused at once, and the refusal is drawn as a failure while the
    // server still answers.
    w.click(w.item(QStringLiteral("activationMainButton")));
    EXPECT_EQ(backend.status(), QStringLiteral("Введите приглашение и имя"));
    EXPECT_TRUE(backend.online());
    EXPECT_EQ(status_colour(w), kStatusFailed);
    // A new server check replaces the failure and is drawn as usual.
    backend.check_server();
    ASSERT_TRUE(wait_until([&] { return backend.status() == QStringLiteral("Сервер подключён"); }));
    EXPECT_EQ(status_colour(w), kStatusOk);
    w.click(w.item(QStringLiteral("activationNameField")));

    // A token the server never issued.
    sign_in(w, QStringLiteral("Анна"), QStringLiteral("inv_wrong"));
    w.click(w.item(QStringLiteral("activationMainButton")));
    ASSERT_TRUE(wait_until([&] {
        return backend.status() ==
               QStringLiteral("Приглашение недействительно или уже использовано");
    }));
    EXPECT_FALSE(backend.activated());
    EXPECT_TRUE(shown(w, "activationScreen"));
    EXPECT_EQ(w.text_of(w.item(QStringLiteral("activationStatusRow")),
                        QStringLiteral("activationStatusText")),
              backend.status());
    EXPECT_TRUE(backend.online());
    pump(50);
    EXPECT_EQ(status_colour(w), kStatusFailed);
    // The fields keep what was typed.
    EXPECT_EQ(w.item(QStringLiteral("activationNameField"))->property("text"),
              QStringLiteral("Анна"));

    // The right token, held back by the server for a moment: busy shows on the screen.
    const std::string invite = issue_invite();
    w.click(w.item(QStringLiteral("activationTokenField")));
    w.clear_field();
    w.type(QString::fromStdString(invite));
    server().control("inject", {{"path", "/v1/activate"}, {"delay_ms", 1500}});
    w.click(w.item(QStringLiteral("activationMainButton")));
    ASSERT_TRUE(backend.busy());
    EXPECT_EQ(button_text(w), QStringLiteral("Подключение…"));
    for (const char* name : {"activationMainButton", "activationNameField", "activationTokenField"})
        EXPECT_FALSE(w.item(QString::fromLatin1(name))->isEnabled()) << name;
    EXPECT_EQ(w.text_of(w.item(QStringLiteral("activationStatusRow")),
                        QStringLiteral("activationStatusText")),
              QStringLiteral("Активируем устройство…"));
    EXPECT_EQ(status_colour(w), kStatusOk);

    // Activated: the screen goes away, the window shows the new device, and its sync runs.
    ASSERT_TRUE(wait_until([&] { return backend.activated(); }, 60000))
        << backend.status().toStdString();
    pump(50);
    EXPECT_FALSE(shown(w, "activationScreen"));
    EXPECT_FALSE(backend.busy());
    EXPECT_EQ(backend.display_name(), QStringLiteral("Анна"));
    ASSERT_TRUE(wait_until([&] { return backend.status() == kSyncIdle; }, 60000))
        << backend.status().toStdString();
    EXPECT_TRUE(backend.e2ee_ready());
    EXPECT_TRUE(backend.online());
    EXPECT_FALSE(shown(w, "e2eeBanner"));
    EXPECT_EQ(server().requests("/v2/account/trust/genesis").size(), 1u);
    // The step stays where it was left.
    EXPECT_EQ(w.js(QStringLiteral("activationStep")).toInt(), 1);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}
std::vector<std::uint8_t> unhex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// A link on the server's relay, its code, and the trusted device's side of it.
class LinkIssuer {
  public:
    explicit LinkIssuer(quorvel::testing::TestServer& server) : server_(server) {
        const auto made = server_.control("link_create");
        id_ = std::string(made.at("link_id").as_string());
        account_ = std::string(made.at("account_id").as_string());
        origin_ = std::string(made.at("origin").as_string());
        const auto cap = *decode_base64url(made.at("capability").as_string());
        std::copy(cap.begin(), cap.end(), capability_.begin());
        code_ = *trust::build_manual_link_code(origin_, *Uuid::parse(account_), *Uuid::parse(id_),
                                               capability_);
    }
    const std::string& code() const { return code_; }

    // The new device's frame `number`, once it is on the relay.
    std::vector<std::uint8_t> target_frame(std::size_t number) {
        std::vector<std::uint8_t> frame;
        EXPECT_TRUE(wait_until(
            [&] {
                const auto state = server_.control("link_state", {{"link_id", id_}});
                const auto& frames = state.at("frames").at("target").as_array();
                if (frames.size() < number) return false;
                frame = *decode_base64url(frames[number - 1].as_string());
                return true;
            },
            30000));
        return frame;
    }
    // Answers message 1 with the issuer's hello through the relay.
    void answer(const ChatBackend& backend) {
        const auto m1 = target_frame(1);
        ASSERT_FALSE(m1.empty()) << backend.status().toStdString();
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const Uuid account = *Uuid::parse(account_);
        const Uuid link = *Uuid::parse(id_);
        auto hex_of = [](const auto& c) {
            return hex(std::vector<std::uint8_t>(c.begin(), c.end()));
        };
        const auto started =
            peer_.call(R"({"op":"issuer_start","origin":")" + origin_ + R"(","account_id":")" +
                       hex_of(account.bytes) + R"(","link_id":")" + hex_of(link.bytes) +
                       R"(","capability":")" + hex_of(capability_) + R"(","issuer_device_id":")" +
                       std::string(32, '2') + R"(","issuer_bundle_digest":")" +
                       std::string(64, 'c') + R"(","trust_sequence":2,"trust_head_hash":")" +
                       std::string(64, 'd') + R"(","revocation_epoch":0,"expires_at_ms":)" +
                       std::to_string(now + 60000) + R"(,"message1":")" + hex(m1) + "\"}");
        ASSERT_EQ(crypto::testing::text_member(started, "error"), "");
        server_.control(
            "link_post",
            {{"link_id", id_},
             {"sender_role", "issuer"},
             {"frame", encode_base64url(unhex(std::string(started.at("message2").as_string())))}});
    }
    // The words on the trusted device, from message 3.
    QString words() {
        std::string list = "[";
        for (std::size_t i = 0; i < crypto::kLinkSasWords.size(); ++i)
            list += (i ? ",\"" : "\"") + std::string(crypto::kLinkSasWords[i]) + "\"";
        const auto finished = peer_.call(R"({"op":"issuer_finish","message3":")" +
                                         hex(target_frame(2)) + R"(","words":)" + list + "]}");
        return QString::fromStdString(crypto::testing::text_member(finished, "sas"));
    }

  private:
    quorvel::testing::TestServer& server_;
    crypto::testing::PythonPeer peer_{"noise_peer.py"};
    std::string id_;
    std::string account_;
    std::string origin_;
    std::array<std::uint8_t, 32> capability_{};
    std::string code_;
};

TEST_F(ActivationWindow, PastedCodeShowsTheWordsOfBothDevicesThenConfirmAndCancel) {
    DrivenWindow w;
    w.load();
    ChatBackend& backend = w.backend();
    ASSERT_TRUE(wait_until([&] { return backend.online(); }));
    w.click(w.item(QStringLiteral("activationLinkButton")));
    ASSERT_EQ(heading(w), QStringLiteral("Подключить аккаунт"));

    LinkIssuer issuer(server());
    EXPECT_EQ(w.focus_name(), QStringLiteral("activationNameField"));
    w.type(QStringLiteral("Ноутбук"));
    w.click(w.item(QStringLiteral("activationCodeField")));
    w.type(QString::fromStdString("  " + issuer.code()));
    w.click(w.item(QStringLiteral("activationMainButton")));
    ASSERT_TRUE(backend.busy()) << backend.status().toStdString();
    EXPECT_EQ(button_text(w), QStringLiteral("Подключение…"));
    EXPECT_FALSE(w.item(QStringLiteral("activationMainButton"))->isEnabled());

    issuer.answer(backend);
    ASSERT_TRUE(wait_until([&] { return !backend.busy(); }, 60000))
        << backend.status().toStdString();
    pump(50);
    // The words replace the code field, the same words the trusted device shows.
    ASSERT_TRUE(shown(w, "activationWordsBox")) << backend.status().toStdString();
    EXPECT_FALSE(shown(w, "activationCodeField"));
    const QString words = issuer.words();
    EXPECT_FALSE(words.isEmpty());
    EXPECT_EQ(w.item(QStringLiteral("activationWords"))->property("text").toString(), words);
    EXPECT_EQ(button_text(w), QStringLiteral("Слова совпадают — подключить"));
    EXPECT_EQ(w.text_of(w.item(QStringLiteral("activationStatusRow")),
                        QStringLiteral("activationStatusText")),
              QStringLiteral("Сверьте слова на обоих устройствах"));
    EXPECT_EQ(status_colour(w), kStatusOk);

    // Confirming needs the presence check this client does not offer: a refusal.
    w.click(w.item(QStringLiteral("activationMainButton")));
    EXPECT_EQ(backend.target_link_state(), QStringLiteral("presence_unavailable"));
    EXPECT_EQ(w.text_of(w.item(QStringLiteral("activationStatusRow")),
                        QStringLiteral("activationStatusText")),
              QStringLiteral("Управление доверенными устройствами доступно только с системной "
                             "проверкой пользователя"));
    EXPECT_EQ(status_colour(w), kStatusFailed);
    EXPECT_FALSE(backend.activated());
    EXPECT_TRUE(shown(w, "activationScreen"));

    // Back cancels the link: the words go, and the step starts over.
    w.click(w.item(QStringLiteral("activationBackButton")));
    EXPECT_EQ(heading(w), kWelcome);
    EXPECT_EQ(backend.target_link_state(), QStringLiteral("idle"));
    EXPECT_TRUE(backend.target_link_sas().isEmpty());
    w.click(w.item(QStringLiteral("activationLinkButton")));
    EXPECT_TRUE(shown(w, "activationCodeField"));
    EXPECT_FALSE(shown(w, "activationWordsBox"));
    EXPECT_EQ(button_text(w), QStringLiteral("Начать безопасное подключение"));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
