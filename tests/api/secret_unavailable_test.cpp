// Without a reachable Secret Service every entry reports the service as unavailable.

#include <gtest/gtest.h>

#include "quorvel/api/session.hpp"
#include "quorvel/secret_store/secret_store.hpp"

namespace quorvel::api {
using namespace quorvel::secret_store;
namespace {

// Both session calls and the key call must fail here, so the process has to run without a
// reachable store.
TEST(SecretServiceUnavailable, EveryEntryNamesTheUnavailableStore) {
    auto loaded = load_stored_session();
    // Fatal check: error() is read on the next line and has a meaning just for a failed result.
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "Windows Credential Manager недоступен");
    StoredSession session;
    session.version = 1;
    session.access_token = "a";
    auto saved = save_stored_session(session);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), "Windows Credential Manager недоступен");
    auto key = load_or_create_pickle_key();
    ASSERT_FALSE(key.ok());
    // The key call adds an E2EE suffix to the text.
    EXPECT_EQ(key.error().message(), "Windows Credential Manager недоступен для E2EE");
}

}  // namespace
}  // namespace quorvel::api
