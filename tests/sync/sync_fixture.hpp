#pragma once
// Devices for the outbox and sync tests: a seeded account on the loopback test server, a
// real store in a private directory, a real Olm identity, and the canonical delivery
// bundle that other devices seal to.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include "quorvel/api/client.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/crypto/identity.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/outbox/outbox.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/client_store.hpp"
#include "quorvel/trust/canonical.hpp"
#include "server_suite.hpp"
#include "test_server.hpp"

namespace quorvel::sync::testing {

using quorvel::testing::TestServer;
namespace bj = boost::json;
using namespace std::chrono_literals;

inline std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-sync-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    return made;
}

inline const api::HttpTimeouts kTestTimeouts{2000ms, 5000ms};

struct Device {
    std::filesystem::path dir;
    store::ClientStore store;
    std::string token;
    std::string refresh_token;
    Uuid user_id;
    Uuid device_id;
    std::array<std::uint8_t, 32> key{};
    std::string base_url;

    api::ApiClient client() const {
        auto built = api::new_api_client(store.path.string(), base_url, token, kTestTimeouts);
        if (!built) throw std::runtime_error(built.error().full());
        return *built;
    }
    api::DeviceApiClient device_client() const {
        auto built = api::new_long_api_client(store.path.string(), base_url, token, device_id, key,
                                              kTestTimeouts);
        if (!built) throw std::runtime_error(built.error().full());
        return *built;
    }
    // The canonical delivery bundle of this device's stored identity (unpadded base64url).
    std::string delivery_bundle() const {
        auto identity = crypto_state::load_e2ee_identity(store, crypto::PickleKey(key));
        if (!identity) throw std::runtime_error(identity.error().full());
        auto keys = crypto::parse_local_identity_keys(*identity);
        if (!keys) throw std::runtime_error(keys.error().full());
        trust::DeliveryKeyBundle bundle{device_id, keys->ed25519, keys->curve25519,
                                        keys->fallback_key};
        return encode_base64url(trust::encode_delivery_key_bundle(bundle));
    }
    records::DeliveryDevice delivery_device() const { return {device_id, delivery_bundle()}; }
    ~Device() {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};

// A new account with one device on the server, its store, local account and identity.
inline std::unique_ptr<Device> make_device(TestServer& server, const std::string& name,
                                           bool with_identity = true) {
    auto seeded = server.control("seed_session", {{"display_name", name}});
    auto device = std::make_unique<Device>();
    device->dir = make_temp_dir();
    auto opened = store::open_client_store(device->dir / "client.sqlite3");
    if (!opened) throw std::runtime_error(opened.error().full());
    device->store = *opened;
    device->token = std::string(seeded.at("access_token").as_string());
    device->refresh_token = std::string(seeded.at("refresh_token").as_string());
    device->user_id = *Uuid::parse(std::string(seeded.at("user_id").as_string()));
    device->device_id = *Uuid::parse(std::string(seeded.at("device_id").as_string()));
    device->base_url = server.base_url();
    for (std::size_t i = 0; i < device->key.size(); ++i) {
        device->key[i] = static_cast<std::uint8_t>(std::rand());
    }
    auto saved =
        store::save_local_account(device->store, {device->user_id, device->device_id, name});
    if (!saved) throw std::runtime_error(saved.error().full());
    if (with_identity) {
        auto identity = crypto_state::ensure_e2ee_identity(
            device->store, crypto::PickleKey(device->key), device->device_id);
        if (!identity) throw std::runtime_error(identity.error().full());
    }
    return device;
}

// The roster boundary of an account without a trust chain as the server holds it: sequence
// 0 and the all-zero hash. The server refuses a send whose boundaries are not the current
// heads of the recipients' accounts.
inline records::V2EventRoster chainless_boundary(const Uuid& account_id) {
    const std::array<std::uint8_t, 32> head{};
    return records::V2EventRoster{account_id, 0, encode_base64url(head), 0};
}

// A roster boundary as a sender copies it into its outbox payload, for a device's account
// (which has no trust chain).
inline records::V2EventRoster boundary_of(const Device& device) {
    return chainless_boundary(device.user_id);
}

// A roster service that lists the given devices but the asking one, as a verified roster
// does (the trust code's verification is tested with the multi-device code; these tests
// need only its result).
inline outbox::DeliveryRosterFetcher roster_of(std::vector<const Device*> devices) {
    std::vector<records::DeliveryDevice> entries;
    std::vector<records::V2EventRoster> boundaries;
    for (const auto* d : devices) {
        entries.push_back(d->delivery_device());
        boundaries.push_back(boundary_of(*d));
    }
    return [entries, boundaries](const api::DeviceApiClient& client, const Uuid&)
               -> boost::asio::awaitable<Result<multi_device::VerifiedDeliveryRoster>> {
        multi_device::VerifiedDeliveryRoster roster{boundaries, {}};
        for (const auto& entry : entries) {
            if (entry.device_id != client.device_id) roster.devices.push_back(entry);
        }
        co_return roster;
    };
}

}  // namespace quorvel::sync::testing
