#include "quorvel/multi_device/account_trust.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "quorvel/api/client.hpp"
#include "quorvel/base/base64.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/schema.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/client_store.hpp"
#include "quorvel/store/trust.hpp"
#include "quorvel/trust/device_metadata.hpp"
#include "quorvel/trust/display_name.hpp"

namespace quorvel::json {
using quorvel::multi_device::GenesisRequest;
QUORVEL_JSON_RECORD(GenesisRequest, field<&GenesisRequest::idempotency_key>("idempotency_key"),
                    field<&GenesisRequest::transition_body>("transition_body"),
                    field<&GenesisRequest::transition_signature>("transition_signature"),
                    field<&GenesisRequest::name>("name"),
                    field<&GenesisRequest::platform>("platform"))
}  // namespace quorvel::json

QUORVEL_JSON_CODEC(quorvel::multi_device::GenesisRequest)

namespace quorvel::multi_device {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kChainEmpty = "trust chain is empty";
constexpr std::string_view kNoLocalAccount = "local account is unavailable for trust genesis";
constexpr std::string_view kBindingMismatch = "account device response binding mismatch";
constexpr std::string_view kNotContiguous = "incremental trust response is not contiguous";
constexpr std::string_view kSummaryMismatch =
    "server trust checkpoint does not match verified chain";
constexpr std::string_view kCurrentMarker = "device roster has invalid current-device marker";
constexpr std::string_view kCurrentKeys = "verified roster holds other keys for this device";
constexpr std::string_view kGenesisNonce = "generate genesis nonce";
constexpr std::string_view kGenesisSelfCheck = "local genesis signature does not verify";
constexpr std::string_view kGenesisUnbound = "genesis is not bound to the current device";
constexpr std::string_view kGenesisSignature = "invalid local genesis signature";
constexpr std::string_view kGenesisMismatch = "account trust genesis response mismatch";

Error fail(std::string_view text) { return Error(std::string(text)); }

// The texts one request reports for its three kinds of failure.
struct RequestTexts {
    std::string_view transport;
    std::string_view rejected;
    std::string_view decode;
};

template <class T>
asio::awaitable<Result<T>> exchange(const MultiDeviceContext& context, api::HttpMethod method,
                                    std::string path, std::optional<std::string> body,
                                    RequestTexts texts) {
    api::HttpReply reply = co_await context.http.send(
        api::authorized_request(context.session, method, path, std::move(body)));
    if (!reply.head_received()) {
        co_return reply.transport_error().context(std::string(texts.transport));
    }
    if (reply.status < 200 || reply.status > 299) {
        co_return reply.status_error().context(std::string(texts.rejected));
    }
    // A body lost after the head is a reply that cannot be decoded.
    if (reply.body_lost()) co_return reply.transport_error().context(std::string(texts.decode));
    auto decoded = json::read<T>(reply.body);
    if (!decoded) co_return std::move(decoded).error().context(std::string(texts.decode));
    co_return std::move(*decoded);
}

bool keys_match(const trust::VerifiedDevice& device, const crypto::LocalIdentityKeys& keys) {
    return device.signing_key == keys.ed25519 && device.olm_key == keys.curve25519;
}

}  // namespace

// ---------------------------------------------------------------- context

Result<MultiDeviceContext> check_multi_device_origin(std::string store_path,
                                                     std::string_view base_url,
                                                     std::string access_token,
                                                     const Uuid& device_id,
                                                     std::optional<api::HttpTimeouts> timeouts) {
    auto origin = trust::check_canonical_origin(base_url);
    if (!origin) return std::move(origin).error().context(std::string(kOriginNotCanonical));
    auto session = api::open_server_session(*origin, std::move(access_token));
    if (!session) return std::move(session).error();
    auto http = api::HttpClient::create(timeouts.value_or(kMultiDeviceTimeouts));
    if (!http) return std::move(http).error();
    MultiDeviceContext context;
    context.store_path = std::move(store_path);
    context.session = std::move(*session);
    context.http = std::move(*http);
    context.device_id = device_id;
    return context;
}

Result<MultiDeviceContext> check_multi_device_origin(const api::ApiClient& client,
                                                     const Uuid& device_id) {
    auto origin = trust::check_canonical_origin(client.session.base_url);
    if (!origin) return std::move(origin).error().context(std::string(kOriginNotCanonical));
    MultiDeviceContext context;
    context.store_path = client.store_path;
    context.session = client.session;
    context.http = client.http;
    context.device_id = device_id;
    return context;
}

// ---------------------------------------------------------------- pinned state

Result<std::optional<trust::VerifiedRoster>> load_pinned_roster(const std::string& store_path) {
    store::ClientStore store{store_path};
    auto pinned = store::load_trust_checkpoint(store);
    if (!pinned) return std::move(pinned).error();
    if (!*pinned) return std::optional<trust::VerifiedRoster>();
    auto committed = store::load_verified_roster(store, **pinned);
    if (!committed) return std::move(committed).error();
    if (*committed) return committed;
    auto verified = store::load_verified_trust_chain(store);
    if (!verified) return std::move(verified).error();
    if (!*verified) return fail(kRosterUnavailable);
    return verified;
}

// ---------------------------------------------------------------- trust fetch

asio::awaitable<Result<std::optional<Uuid>>> fetch_session_device(MultiDeviceContext context) {
    api::HttpReply reply = co_await context.http.send(api::authorized_request(
        context.session, api::HttpMethod::get, "/v2/account/devices", std::nullopt));
    if (!reply.head_received()) co_return reply.transport_error().context("fetch account devices");
    // A token the server no longer takes says nothing of its owner; the caller refreshes the
    // session or reports it revoked, as it does for a refused send.
    if (reply.status == 401 || reply.status == 403) co_return std::optional<Uuid>();
    if (reply.status < 200 || reply.status > 299) {
        co_return reply.status_error().context("account devices rejected");
    }
    if (reply.body_lost()) co_return reply.transport_error().context("decode account devices");
    auto decoded = json::read<records::DevicesResponse>(reply.body);
    if (!decoded) co_return std::move(decoded).error().context("decode account devices");
    co_return std::optional<Uuid>(decoded->current_device_id);
}

asio::awaitable<Result<AccountTrustState>> fetch_account_trust(MultiDeviceContext context) {
    store::ClientStore store{context.store_path};

    auto pinned_read = store::load_trust_checkpoint(store);
    if (!pinned_read) co_return std::move(pinned_read).error();
    const std::optional<trust::TrustCheckpoint> pinned = *pinned_read;
    const std::uint64_t after = pinned ? pinned->sequence : 0;

    auto trust_reply = co_await exchange<records::TrustResponse>(
        context, api::HttpMethod::get, "/v2/account/trust?after_sequence=" + std::to_string(after),
        std::nullopt,
        {"fetch account trust chain", "account trust chain rejected",
         "decode account trust chain"});
    if (!trust_reply) co_return std::move(trust_reply).error();
    auto devices_reply = co_await exchange<records::DevicesResponse>(
        context, api::HttpMethod::get, "/v2/account/devices", std::nullopt,
        {"fetch account devices", "account devices rejected", "decode account devices"});
    if (!devices_reply) co_return std::move(devices_reply).error();
    const records::TrustResponse& chain_reply = *trust_reply;
    const records::DevicesResponse& device_list = *devices_reply;

    if (device_list.account_id != chain_reply.account_id ||
        device_list.current_device_id != context.device_id) {
        co_return fail(kBindingMismatch);
    }

    std::vector<trust::TransitionElement> received;
    received.reserve(chain_reply.transitions.size());
    for (const auto& wire : chain_reply.transitions) {
        auto element = trust::decode_trust_transition(wire);
        if (!element) co_return std::move(element).error();
        received.push_back(std::move(*element));
    }
    if (!received.empty() && received.front().sequence() != after + 1) {
        co_return fail(kNotContiguous);
    }

    Result<trust::VerifiedRoster> verified = fail(kRosterUnavailable);
    if (!pinned) {
        verified = trust::verify_trust_chain(received, std::nullopt);
    } else {
        auto base = store::load_verified_roster(store, *pinned);
        if (!base) co_return std::move(base).error();
        if (!*base) {
            auto rebuilt = store::load_verified_trust_chain(store);
            if (!rebuilt) co_return std::move(rebuilt).error();
            if (!*rebuilt) co_return fail(kRosterUnavailable);
            auto committed = store::commit_roster_snapshot(store, **rebuilt);
            if (!committed) co_return std::move(committed).error();
            *base = std::move(*rebuilt);
        }
        verified = trust::verify_trust_suffix(**base, received);
    }
    if (!verified) co_return std::move(verified).error();
    const trust::VerifiedRoster& roster = *verified;
    const trust::TrustCheckpoint& head = roster.checkpoint;

    // The server's own summaries must name exactly the head verified here.
    auto summary_head = trust::decode_fixed_binary_field(chain_reply.head_hash);
    if (!summary_head) co_return std::move(summary_head).error();
    auto listed_head = trust::decode_fixed_binary_field(device_list.trust.head_hash);
    if (!listed_head) co_return std::move(listed_head).error();
    if (chain_reply.account_id != head.account_id || chain_reply.sequence != head.sequence ||
        chain_reply.revocation_epoch != head.revocation_epoch || *summary_head != head.head_hash ||
        device_list.trust.sequence != head.sequence ||
        device_list.trust.revocation_epoch != head.revocation_epoch ||
        *listed_head != head.head_hash) {
        co_return fail(kSummaryMismatch);
    }

    std::vector<records::AccountDevice> devices;
    devices.reserve(device_list.devices.size());
    for (const auto& device : device_list.devices) {
        devices.push_back(trust::sanitize_account_device_names(device));
    }
    auto metadata = trust::check_device_metadata(roster, devices);
    if (!metadata) co_return std::move(metadata).error();

    std::size_t marked = 0;
    bool marks_this_device = false;
    for (const auto& device : devices) {
        if (!device.current) continue;
        ++marked;
        marks_this_device = device.device_id == context.device_id;
    }
    auto own = roster.devices.find(context.device_id);
    if (marked != 1 || !marks_this_device || own == roster.devices.end() ||
        own->second.state != trust::DeviceState::active) {
        co_return fail(kCurrentMarker);
    }
    if (context.local_keys && !keys_match(own->second, *context.local_keys)) {
        co_return fail(kCurrentKeys);
    }

    // A first pin stores the whole chain; afterwards the pin only moves forward, and only
    // from the checkpoint read above.
    Status stored = pinned ? store::extend_trusted_state(store, *pinned, roster, received, devices)
                           : store::replace_trusted_state(store, roster, received, devices);
    if (!stored) co_return std::move(stored).error();

    co_return AccountTrustState{std::move(devices), std::move(*verified)};
}

// ---------------------------------------------------------------- genesis

Result<trust::TransitionElement> build_genesis_transition(const Uuid& account_id,
                                                          const crypto::LocalIdentityKeys& keys,
                                                          std::int64_t now_ms,
                                                          const crypto::E2eeIdentity& identity) {
    trust::TrustTransition transition;
    if (sodium_init() < 0) return fail(kGenesisNonce);
    randombytes_buf(transition.nonce.data(), transition.nonce.size());

    transition.action = trust::TransitionAction::Genesis;
    transition.account_id = account_id;
    transition.sequence = 1;
    transition.revocation_epoch = 0;
    transition.actor_device_id = keys.device_id;
    transition.subject_device_id = keys.device_id;
    transition.actor_signing_key = keys.ed25519;
    transition.subject_signing_key = keys.ed25519;
    transition.subject_olm_key = keys.curve25519;
    transition.key_version = 1;
    transition.created_at_ms = now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0;
    transition.state_code = 0;

    trust::TransitionElement element;
    element.transition = transition;
    auto bytes = trust::encode_transition(transition);
    element.signature = crypto::sign_with_account(identity, bytes);
    auto verified = trust::verify_transition(element);
    if (!verified) return std::move(verified).error().context(std::string(kGenesisSelfCheck));
    return element;
}

std::string serialize_genesis_request(const trust::TransitionElement& genesis,
                                      std::string_view name, std::string_view platform) {
    GenesisRequest request;
    Uuid key;
    std::copy(genesis.transition.nonce.begin(), genesis.transition.nonce.end(), key.bytes.begin());
    request.idempotency_key = key.to_string();
    auto bytes = trust::encode_transition(genesis);
    request.transition_body = encode_base64url(bytes);
    request.transition_signature = encode_base64url(genesis.signature);
    request.name = trust::sanitize_display_name(name, trust::kDeviceNameMaxChars);
    request.platform = trust::sanitize_display_name(platform, trust::kGenesisPlatformMaxChars);
    return json::write(request);
}

asio::awaitable<Status> create_trust_genesis(MultiDeviceContext context,
                                             trust::TransitionElement genesis, std::string name,
                                             std::string platform) {
    const trust::TrustTransition& transition = genesis.transition;
    bool bound = transition.action == trust::TransitionAction::Genesis &&
                 transition.actor_device_id == context.device_id;
    if (bound && context.local_keys) {
        bound = transition.actor_signing_key == context.local_keys->ed25519 &&
                transition.subject_olm_key == context.local_keys->curve25519;
    }
    if (!bound) co_return fail(kGenesisUnbound);
    auto signature = trust::verify_transition(genesis);
    if (!signature) co_return std::move(signature).error().context(std::string(kGenesisSignature));

    auto reply = co_await exchange<records::Response>(
        context, api::HttpMethod::post, "/v2/account/trust/genesis",
        serialize_genesis_request(genesis, name, platform),
        {"create account trust genesis", "account trust genesis rejected",
         "decode account trust genesis"});
    if (!reply) co_return std::move(reply).error();
    if (reply->account_id != transition.account_id || reply->trust.sequence != 1 ||
        reply->trust.revocation_epoch != 0) {
        co_return fail(kGenesisMismatch);
    }
    auto head = trust::decode_fixed_binary_field(reply->trust.head_hash);
    if (!head) co_return std::move(head).error();
    if (*head != trust::hash_transition(genesis)) co_return fail(kGenesisMismatch);
    co_return Status{};
}

asio::awaitable<Result<AccountTrustState>> establish_account_trust(
    MultiDeviceContext context, std::array<std::uint8_t, crypto::kPickleKeySize> e2ee_store_key,
    std::string platform) {
    auto fetched = co_await fetch_account_trust(context);
    if (fetched) co_return fetched;
    // Only a server that answered with no chain at all gets a genesis; a failed request,
    // a refused or unreadable answer or a broken chain never founds a new one.
    if (fetched.error().chain().size() != 1 || fetched.error().message() != kChainEmpty) {
        co_return fetched;
    }
    const store::ClientStore store{context.store_path};
    auto pinned = store::load_trust_checkpoint(store);
    if (!pinned) co_return std::move(pinned).error();
    if (*pinned) co_return fetched;

    auto account = store::load_local_account(store);
    if (!account) co_return std::move(account).error();
    if (!*account) co_return fail(kNoLocalAccount);
    // A first device has no identity yet: it is created here, as its publication would
    // create it, because the genesis is signed with it.
    auto identity = crypto_state::ensure_e2ee_identity(store, crypto::PickleKey(e2ee_store_key),
                                                       context.device_id);
    if (!identity) co_return std::move(identity).error();
    auto keys = crypto::parse_local_identity_keys(*identity);
    if (!keys) co_return std::move(keys).error();
    if (keys->device_id != context.device_id) co_return fail(kGenesisUnbound);
    if (!context.local_keys) context.local_keys = *keys;
    auto genesis = build_genesis_transition((*account)->user_id, *keys, now_unix_ms(), *identity);
    if (!genesis) co_return std::move(genesis).error();
    auto posted =
        co_await create_trust_genesis(context, *genesis, (*account)->display_name, platform);
    // Fetched again whatever the post gave: a genesis the server took while its answer
    // was lost is found this way.
    auto refetched = co_await fetch_account_trust(std::move(context));
    if (!refetched && !posted) co_return std::move(posted).error();
    co_return refetched;
}

}  // namespace quorvel::multi_device
