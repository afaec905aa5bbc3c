// quorvel_seed_demo: fills a data directory with a local account and a dozen conversations
// of every kind of message, and stores a session and the E2EE pickle key in the user's
// Secret Service, so that the client started with LOCALAPPDATA set to that directory shows
// an activated account. The session is made up: the client stays offline against a real
// server (every request is refused or unreachable), which is enough to look at the window.
//
//   quorvel_seed_demo [--replace-secrets] [--conversations N] [--messages N] DIRECTORY

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "quorvel/api/session.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/secret_store/secret_store.hpp"
#include "seed_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace secrets = quorvel::secret_store;

int usage() {
    std::fprintf(stderr,
                 "usage: quorvel_seed_demo [--replace-secrets] [--conversations N] "
                 "[--messages N] DIRECTORY\n"
                 "Seeds DIRECTORY/Quorvel/client.sqlite3 and the Secret Service entries of "
                 "service \"%s\".\n",
                 std::string(secrets::kSecretServiceName).c_str());
    return 2;
}

bool parse_count(const char* text, std::uint32_t& out) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value > 1'000'000) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool replace_secrets = false;
    std::uint32_t conversations = 12;
    std::uint32_t messages = 400;
    std::string directory;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--replace-secrets") {
            replace_secrets = true;
        } else if (arg == "--conversations" && i + 1 < argc) {
            if (!parse_count(argv[++i], conversations) || conversations == 0) return usage();
        } else if (arg == "--messages" && i + 1 < argc) {
            if (!parse_count(argv[++i], messages)) return usage();
        } else if (!arg.empty() && arg[0] != '-' && directory.empty()) {
            directory = std::string(arg);
        } else {
            return usage();
        }
    }
    if (directory.empty()) return usage();

    // The client reads LOCALAPPDATA only as an absolute path.
    std::error_code error;
    const fs::path root = fs::absolute(directory, error);
    if (error) {
        std::fprintf(stderr, "cannot resolve %s: %s\n", directory.c_str(), error.message().c_str());
        return 1;
    }
    const fs::path database = root / "Quorvel" / "client.sqlite3";
    if (fs::exists(database)) {
        std::fprintf(stderr, "%s already exists; seed an empty directory (or remove %s first)\n",
                     database.c_str(), (root / "Quorvel").c_str());
        return 1;
    }

    // The session is checked before anything is written: a real one is never overwritten
    // by accident.
    if (!secrets::open_secret_service()) {
        std::fprintf(stderr, "no Secret Service is reachable (is a keyring running?)\n");
        return 1;
    }
    const secrets::SecretRead existing = secrets::read_secret(secrets::kSessionEntry);
    if (existing.status == secrets::SecretReadStatus::failed) {
        std::fprintf(stderr, "cannot read the Secret Service: %s\n", existing.error.c_str());
        return 1;
    }
    if (existing.status == secrets::SecretReadStatus::found && !replace_secrets) {
        std::fprintf(stderr,
                     "the Secret Service already holds a \"%s\" entry for this client; pass "
                     "--replace-secrets to overwrite it with the demo session\n",
                     std::string(secrets::kSessionEntry).c_str());
        return 1;
    }

    try {
        fs::create_directories(root);
        quorvel::test::StoreSeeder seeder(database);
        const auto account =
            quorvel::test::seed_demo_store(seeder, conversations, messages, quorvel::now_unix_ms());

        quorvel::api::StoredSession session;
        session.version = 1;
        session.access_token = "demo-" + quorvel::Uuid::new_v4().to_string();
        session.refresh_token = "demo-refresh-" + quorvel::Uuid::new_v4().to_string();
        session.access_expires_at = "2999-01-01T00:00:00Z";
        if (auto saved = quorvel::api::save_stored_session(session); !saved) {
            std::fprintf(stderr, "cannot store the session: %s\n", saved.error().full().c_str());
            return 1;
        }
        // An existing key is kept: it may protect another data directory's E2EE state.
        if (auto key = secrets::load_or_create_pickle_key(); !key) {
            std::fprintf(stderr, "cannot read or create the E2EE key: %s\n",
                         key.error().full().c_str());
            return 1;
        }
        std::printf(
            "Seeded %s\n  account \"%s\", device %s\n  %u conversations, about %u "
            "messages\nStart the client with:\n  LOCALAPPDATA=%s make run\n",
            database.c_str(), account.display_name.c_str(), account.device_id.to_string().c_str(),
            conversations, messages, root.c_str());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "seeding failed: %s\n", failure.what());
        return 1;
    }
    return 0;
}
