// The activation screen of the real window over an empty data directory, driven by clicks
// and keys against the loopback test server: its three steps and their texts in both
// languages, the server check at start, a refused invite, and an activation that makes the
// screen go away and starts sync.
//
// Runs inside a private keyring (tests/api/with_keyring.sh).

#include <QGuiApplication>
#include <QQuickTextDocument>
#include <QTextDocument>

#include <filesystem>
#include <memory>
#include <string>

#include "quorvel/secret_store/secret_store.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
