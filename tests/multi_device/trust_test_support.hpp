#pragma once
// Shared set-up of the trust tests: one loopback test server per test program, a fresh
// account with a real Olm identity and a real store per test, and small helpers to make
// the server serve tampered answers.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "../api/run_async.hpp"
#include "../api/test_server.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/crypto/identity.hpp"
#include "quorvel/multi_device/account_trust.hpp"
#include "quorvel/store/client_store.hpp"
#include "quorvel/store/trust.hpp"

namespace quorvel::testing {

namespace fs = std::filesystem;
namespace bj = boost::json;

inline std::string str(const bj::value& value) { return std::string(value.as_string()); }

inline std::string b64url(const std::array<std::uint8_t, 32>& key) { return encode_base64url(key); }

// One device of a seeded account, with its own store and Olm identity.
struct TestDevice {
    Uuid user_id;
    Uuid device_id;
    std::string access_token;
    fs::path dir;
    std::string store_path;
    crypto::E2eeIdentity identity;
    crypto::LocalIdentityKeys keys;
};

class TrustServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<TestServer>();
        setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        server().control("clear_injections");
        server().control("clear_requests");
    }
    void TearDown() override {
        for (const auto& dir : dirs_) fs::remove_all(dir);
    }

    static TestServer& server() { return *server_; }

    TestDevice new_device(const std::string& name = "Test") {
        auto seeded = server().control("seed_session", {{"display_name", name}});
        TestDevice device;
        device.user_id = *Uuid::parse(str(seeded.at("user_id")));
        device.device_id = *Uuid::parse(str(seeded.at("device_id")));
        device.access_token = str(seeded.at("access_token"));
        char pattern[] = "/tmp/quorvel-md-XXXXXX";
        device.dir = mkdtemp(pattern);
        dirs_.push_back(device.dir);
        device.store_path = (device.dir / "client.sqlite3").string();
        auto opened = store::open_client_store(device.store_path);
        EXPECT_TRUE(opened.ok());
        auto identity = crypto::create_device_identity(device.device_id);
        EXPECT_TRUE(identity.ok());
        device.identity = std::move(*identity);
        device.keys = *crypto::parse_local_identity_keys(device.identity);
        return device;
    }

    // The trust context of `device`; short time-outs keep the stall cases quick.
    multi_device::MultiDeviceContext context(const TestDevice& device, bool with_keys = true) {
        auto built = multi_device::check_multi_device_origin(
            device.store_path, server().base_url(), device.access_token, device.device_id,
            api::HttpTimeouts{std::chrono::seconds(5), std::chrono::seconds(3)});
        EXPECT_TRUE(built.ok());
        if (with_keys) built->local_keys = device.keys;
        return std::move(*built);
    }

    // The device as the subject of a transition built by the server.
    static bj::object subject_of(const TestDevice& device) {
        return {{"device_id", device.device_id.to_string()},
                {"signing_key", b64url(device.keys.ed25519)},
                {"olm_key", b64url(device.keys.curve25519)}};
    }

    // A chain made by the server's own code: server device "s1" founds the account and
    // admits `device`.
    bj::object build_chain(const TestDevice& device, bj::array steps) {
        return server().control("trust_chain_build",
                                {{"user_id", device.user_id.to_string()}, {"steps", steps}});
    }
    bj::object found_with(const TestDevice& device, const std::string& founder = "s1") {
        return build_chain(device, {bj::object{{"action", "genesis"}, {"actor", founder}},
                                    bj::object{{"action", "add"},
                                               {"actor", founder},
                                               {"subject_device", subject_of(device)}}});
    }

    Result<multi_device::AccountTrustState> fetch(const TestDevice& device, bool keys = true) {
        return run_async(multi_device::fetch_account_trust(context(device, keys)));
    }

    // What the server would answer `device` now (TrustResponse, DevicesResponse).
    bj::object view(const TestDevice& device, std::uint64_t after_sequence) {
        auto reply = server().control("trust_view", {{"device_id", device.device_id.to_string()},
                                                     {"after_sequence", after_sequence}});
        return {{"trust", reply.at("trust")}, {"devices", reply.at("devices")}};
    }

    // Serves `body` (a JSON value, or raw text) for GET `path` until cleared.
    void serve(const std::string& path, const bj::value& body, int status = 200,
               const std::string& method = "GET") {
        bj::object args{{"method", method}, {"path", path}, {"status", status}};
        args["body"] = body.is_string() ? body : bj::value(bj::serialize(body));
        server().control("set_route", args);
    }
    void inject(bj::object rule) { server().control("inject", std::move(rule)); }

    // The stored trust state, to show that a refused answer changed nothing.
    struct Stored {
        std::optional<trust::TrustCheckpoint> checkpoint;
        std::vector<records::AccountDevice> devices;
        bool operator==(const Stored&) const = default;
    };
    static Stored stored(const TestDevice& device) {
        store::ClientStore handle{device.store_path};
        auto checkpoint = store::load_trust_checkpoint(handle);
        auto devices = store::load_account_devices(handle);
        EXPECT_TRUE(checkpoint.ok());
        EXPECT_TRUE(devices.ok());
        return {checkpoint.ok() ? *checkpoint : std::nullopt,
                devices.ok() ? *devices : std::vector<records::AccountDevice>{}};
    }

  private:
    static inline std::unique_ptr<TestServer> server_;
    std::vector<fs::path> dirs_;
};

}  // namespace quorvel::testing
