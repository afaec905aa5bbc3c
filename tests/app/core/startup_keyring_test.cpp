// Start-up loading of an activated device with a real Secret Service (a private
// gnome-keyring, see tests/api/with_keyring.sh): the stored session and the E2EE pickle key
// are read only when the store holds a local account, the key only with a session, and a
// key that cannot be read leaves the device activated without E2EE.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdio>
#include <string>

#include "backend/core/state.hpp"
#include "backend_test_support.hpp"
#include "chat_backend.hpp"
#include "quorvel/api/session.hpp"
#include "quorvel/base/hex.hpp"
#include "quorvel/secret_store/secret_store.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using quorvel::test::BackendOverStore;
using quorvel::test::seed_id;
namespace secrets = quorvel::secret_store;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvel::test::QtAppEnvironment<QCoreApplication>);

secrets::SecretRead entry(std::string_view name) { return secrets::read_secret(name); }

// secret-tool reports a failure when there was nothing to clear; what counts is that the
// entry is gone afterwards.
void clear_entry(std::string_view name) {
    const std::string command =
        "secret-tool clear service com.tarnwick.quorvel username " + std::string(name);
    (void)std::system(command.c_str());
    ASSERT_EQ(entry(name).status, secrets::SecretReadStatus::missing);
}

void save_session(const std::string& access_token) {
    api::StoredSession session;
    session.version = 1;
    session.access_token = access_token;
    session.refresh_token = "rt";
    session.access_expires_at = "2999-01-01T00:00:00Z";
    auto saved = api::save_stored_session(session);
    ASSERT_TRUE(saved) << saved.error().full();
}

class StartupWithKeyring : public BackendOverStore {
  protected:
    void SetUp() override {
        BackendOverStore::SetUp();
        ASSERT_TRUE(secrets::open_secret_service());
        clear_entry(secrets::kSessionEntry);
        clear_entry(secrets::kPickleKeyEntry);
        seed().direct(seed_id(1, 0xc0), "Чат", seed_id(1, 0xd0), seed_id(2, 0xd0),
                      1'700'000'000'000);
        seed().text(seed_id(1, 0xc0), seed_id(2, 0xd0), "hello", 1'700'000'000'000);
        seed().commit();
    }
    void with_account() { seed().account(seed_id(1, 0xb0), seed_id(1, 0xd0), "Алиса"); }
};

TEST_F(StartupWithKeyring, ActivatedDeviceRestoresItsSessionAndCreatesItsKeyOnce) {
    with_account();
    save_session("at-1");
    ASSERT_EQ(entry(secrets::kPickleKeyEntry).status, secrets::SecretReadStatus::missing);

    ChatBackend& b = open();
    EXPECT_TRUE(b.activated());
    EXPECT_TRUE(b.e2ee_ready());
    EXPECT_EQ(b.status(), QStringLiteral("Сессия восстановлена · E2EE запускается"));
    EXPECT_EQ(backend_state(b).access_token, "at-1");
    EXPECT_EQ(b.message_count(), 1);

    // The key was created in the Secret Service, and the next start reads the same one.
    const secrets::SecretRead stored = entry(secrets::kPickleKeyEntry);
    ASSERT_EQ(stored.status, secrets::SecretReadStatus::found);
    ASSERT_TRUE(backend_state(b).e2ee_store_key);
    EXPECT_EQ(stored.value, hex_encode(*backend_state(b).e2ee_store_key));
    const auto first_key = *backend_state(b).e2ee_store_key;
    ChatBackend& again = open();
    EXPECT_EQ(backend_state(again).e2ee_store_key, first_key);
}

// The process begins the loading while Qt starts (app_main); the backend the window then
// creates takes that state, as it would have loaded it, and only the first backend does.
TEST_F(StartupWithKeyring, LoadingBegunAheadGivesTheFirstBackendTheSameState) {
    with_account();
    save_session("at-4");

    begin_backend_state_loading();
    ChatBackend& b = open();
    EXPECT_TRUE(b.activated());
    EXPECT_TRUE(b.e2ee_ready());
    EXPECT_EQ(b.status(), QStringLiteral("Сессия восстановлена · E2EE запускается"));
    EXPECT_EQ(backend_state(b).access_token, "at-4");
    EXPECT_EQ(b.message_count(), 1);
    EXPECT_EQ(b.selected_title(), QStringLiteral("Чат"));
    EXPECT_EQ(b.display_name(), QStringLiteral("Алиса"));
    ASSERT_TRUE(backend_state(b).e2ee_store_key);
    const auto key = *backend_state(b).e2ee_store_key;

    // The next backend loads its own state, from the same store and Secret Service.
    save_session("at-5");
    ChatBackend& next = open();
    EXPECT_TRUE(next.activated());
    EXPECT_EQ(backend_state(next).access_token, "at-5");
    EXPECT_EQ(backend_state(next).e2ee_store_key, key);
    EXPECT_EQ(next.message_count(), 1);
}

// A loading no backend took (the window never made one) is dropped once it has ended; a
// backend made later loads what the store and the Secret Service hold then.
TEST_F(StartupWithKeyring, DiscardedLoadingIsNotHandedToALaterBackend) {
    with_account();
    save_session("at-6");

    begin_backend_state_loading();
    discard_backend_state_loading();
    save_session("at-7");
    ChatBackend& b = open();
    EXPECT_TRUE(b.activated());
    EXPECT_EQ(backend_state(b).access_token, "at-7");
    EXPECT_EQ(b.message_count(), 1);
}

TEST_F(StartupWithKeyring, UnreadableKeyLeavesTheDeviceActivatedWithoutE2ee) {
    with_account();
    save_session("at-2");
    ASSERT_TRUE(secrets::write_secret(secrets::kPickleKeyEntry, "not hex at all"));

    ChatBackend& b = open();
    EXPECT_TRUE(b.activated());
    EXPECT_FALSE(b.e2ee_ready());
    EXPECT_FALSE(backend_state(b).e2ee_store_key);
    EXPECT_EQ(backend_state(b).access_token, "at-2");
    EXPECT_EQ(b.status(), QStringLiteral("Сессия восстановлена · хранилище E2EE недоступно"));
    // The broken entry is left as it was.
    EXPECT_EQ(entry(secrets::kPickleKeyEntry).value, "not hex at all");
}

TEST_F(StartupWithKeyring, NoSessionOrNoAccountAsksForNoKey) {
    with_account();
    ChatBackend& b = open();
    EXPECT_FALSE(b.activated());
    EXPECT_FALSE(b.e2ee_ready());
    EXPECT_EQ(b.status(), QStringLiteral("Проверяем сервер…"));
    EXPECT_EQ(entry(secrets::kPickleKeyEntry).status, secrets::SecretReadStatus::missing);
    close();

    // A session in the Secret Service but no account in this data directory: not read.
    std::filesystem::remove_all(root_ / "Quorvel");
    save_session("at-3");
    ChatBackend& fresh = open();
    EXPECT_FALSE(fresh.activated());
    EXPECT_FALSE(backend_state(fresh).access_token);
    EXPECT_EQ(fresh.status(), QStringLiteral("Проверяем сервер…"));
    EXPECT_EQ(entry(secrets::kPickleKeyEntry).status, secrets::SecretReadStatus::missing);
}

}  // namespace
