#pragma once
// The account's trust state brought from the server into the local store, verified:
// the chain of signed transitions after the pinned head, the verified roster and the
// account's device list. Also the founding of a new account's chain (the genesis).
//
// The request functions are coroutines for the worker's single-threaded runtime.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/api/client.hpp"
#include "quorvel/api/http.hpp"
#include "quorvel/base/result.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/crypto/identity.hpp"
#include "quorvel/crypto/snapshot.hpp"
#include "quorvel/records/trust.hpp"
#include "quorvel/trust/chain.hpp"
#include "quorvel/trust/transition.hpp"

namespace quorvel::multi_device {

// Trust and device-link requests get the same finite bounds as the standard server
// client: 10 s to connect, 45 s per request.
inline constexpr api::HttpTimeouts kMultiDeviceTimeouts = api::kApiClientTimeouts;

// A trust step needs the pinned roster and finds none it can verify.
inline constexpr std::string_view kRosterUnavailable = "verified roster state is unavailable";

// What every trust request of one operation works with.
struct MultiDeviceContext {
    std::string store_path;      // "client.sqlite3" of this device
    api::ServerSession session;  // the canonical HTTPS origin of the server and the token
    api::HttpClient http;
    Uuid device_id;  // this device
    // This device's public keys, when the caller holds its identity. Then the trust
    // fetch also requires the verified roster to hold this device with exactly these
    // keys, and a genesis must be signed for them.
    std::optional<crypto::LocalIdentityKeys> local_keys;
};

// The refusal of a server address that is not a canonical HTTPS origin.
inline constexpr std::string_view kOriginNotCanonical =
    "multi-device server origin must be canonical HTTPS";

// Checks the server address and opens the session for the trust calls: kOriginNotCanonical
// when `base_url` is not a canonical HTTPS origin,
// and the session's own refusals for a token that cannot be sent. `timeouts` replaces
// kMultiDeviceTimeouts (tests).
Result<MultiDeviceContext> check_multi_device_origin(
    std::string store_path, std::string_view base_url, std::string access_token,
    const Uuid& device_id, std::optional<api::HttpTimeouts> timeouts = std::nullopt);
// The same from a client an operation already holds: its session and HTTP layer (with
// their time-outs) serve the trust calls; only the origin is checked.
Result<MultiDeviceContext> check_multi_device_origin(const api::ApiClient& client,
                                                     const Uuid& device_id);

// The verified and stored trust state.
struct AccountTrustState {
    std::vector<records::AccountDevice> devices;  // server order, names cleaned
    trust::VerifiedRoster roster;
};

// Fetches the transitions after the pinned checkpoint (all of them when nothing is
// pinned) and the device list, verifies both, and stores them in one transaction. On
// any failure nothing is stored and the pin stays where it was.
boost::asio::awaitable<Result<AccountTrustState>> fetch_account_trust(MultiDeviceContext context);

// The device whose session the context's token is, as the account's device list names
// it (`current_device_id` of GET /v2/account/devices); absent when the server refuses the
// token (401 or 403). Errors "fetch account devices", "account devices rejected", "decode
// account devices".
boost::asio::awaitable<Result<std::optional<Uuid>>> fetch_session_device(
    MultiDeviceContext context);

// The signed genesis transition (sequence 1) of a new account founded by this device.
// Errors "generate genesis nonce" and "local genesis signature does not verify".
Result<trust::TransitionElement> build_genesis_transition(const Uuid& account_id,
                                                          const crypto::LocalIdentityKeys& keys,
                                                          std::int64_t now_ms,
                                                          const crypto::E2eeIdentity& identity);

// Posts the genesis and checks that the reply names exactly it. Stores nothing.
// Errors: "genesis is not bound to the current device", "invalid local genesis
// signature", "create account trust genesis", "account trust genesis rejected",
// "decode account trust genesis", "account trust genesis response mismatch".
boost::asio::awaitable<Status> create_trust_genesis(MultiDeviceContext context,
                                                    trust::TransitionElement genesis,
                                                    std::string name, std::string platform);

// Body of POST /v2/account/trust/genesis.
struct GenesisRequest {
    std::string idempotency_key;  // the genesis nonce as a UUID text
    std::string transition_body;
    std::string transition_signature;
    std::string name;
    std::string platform;
};

// The GenesisRequest body: idempotency_key, transition_body, transition_signature,
// name (cleaned, at most 80 characters), platform (cleaned, at most 32 characters).
std::string serialize_genesis_request(const trust::TransitionElement& genesis,
                                      std::string_view name, std::string_view platform);

// What the sync loop does when no checkpoint is pinned: fetch the trust state and, only
// when the server answered with no chain at all ("trust chain is empty"), found it with
// this device's genesis and fetch again. Any other failure (transport, rejection,
// decoding, a chain rule) is returned as it is and no genesis is made. The genesis needs
// the local account ("local account is unavailable for trust genesis" without one: its
// user id is the account id, its display name goes into the request with `platform`)
// and this device's E2EE identity, which is created and stored under `e2ee_store_key`
// when none is stored yet (crypto_state::ensure_e2ee_identity). With a pinned checkpoint
// this is just fetch_account_trust.
boost::asio::awaitable<Result<AccountTrustState>> establish_account_trust(
    MultiDeviceContext context, std::array<std::uint8_t, crypto::kPickleKeySize> e2ee_store_key,
    std::string platform);

// The verified roster of the pinned checkpoint: the stored snapshot when its commitment
// holds, else the stored chain verified again against the pin. Absent when nothing is
// pinned; "verified roster state is unavailable" when a pin exists with neither.
Result<std::optional<trust::VerifiedRoster>> load_pinned_roster(const std::string& store_path);

}  // namespace quorvel::multi_device
