// Cost of decrypting cached sync events (one page of 250, and 5,000) through the client's
// whole path (load the cached events, restore the identity, open every envelope, commit
// the contents with the new snapshot, on the connection the loop keeps) against the bare
// Olm decryption of the same messages on a restored identity. Each iteration times both
// sides back to back on fresh copies of the same store; the counter "ratio" is the median
// of ours / baseline over the iterations (budget <= 1.25), "cpu_ratio" the same in CPU
// time of the thread.
//
// The sender's cost per message is measured the same way: queueing one message in a
// conversation of four devices (sealing it for the three other devices, the most one
// event may carry, and storing the outbox item with the sender's own copy and the new
// snapshot) against bare Olm encryption of the same payload on the same three sessions,
// and the same for one recipient as the snapshot holds sessions with 1, 100 and 1,000 peers.

#include <benchmark/benchmark.h>
#include <olm/olm.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "quorvel/api/client.hpp"
#include "quorvel/crypto/envelope.hpp"
#include "quorvel/crypto/snapshot.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/outbox/outbox.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/sync.hpp"
#include "quorvel/sync/sync_loop.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

constexpr int kPage = 250;

struct Fixture {
    fs::path dir;
    fs::path template_db;
    fs::path work_db;
    std::array<std::uint8_t, 32> key{};
    Uuid bob;
    Uuid conversation = Uuid::new_v4();
    records::DeliveryDevice alice_entry;
    std::vector<crypto::OlmEnvelope> envelopes;
    trust::DeliveryKeyBundle alice_bundle;

    explicit Fixture(int count) {
        std::string pattern = (fs::temp_directory_path() / "quorvel-sync-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        template_db = dir / "template.sqlite3";
        work_db = dir / "client.sqlite3";
        for (auto& b : key) b = static_cast<std::uint8_t>(std::rand());
        auto store = *store::open_client_store(template_db);
        bob = Uuid::new_v4();
        auto bob_identity = *crypto_state::ensure_e2ee_identity(store, crypto::PickleKey(key), bob);
        auto alice = std::move(*crypto::create_device_identity(Uuid::new_v4()));
        auto keys_of = [](const crypto::E2eeIdentity& identity) {
            auto keys = *crypto::parse_local_identity_keys(identity);
            return trust::DeliveryKeyBundle{identity.device_id, keys.ed25519, keys.curve25519,
                                            keys.fallback_key};
        };
        alice_bundle = keys_of(alice);
        alice_entry = {alice.device_id,
                       encode_base64url(trust::encode_delivery_key_bundle(alice_bundle))};
        const auto bob_bundle = keys_of(bob_identity);
        const std::string text =
            "Привет! Встречаемся завтра в 10:00 у входа, возьми ноутбук и зарядку.";
        std::vector<std::uint8_t> body(text.begin(), text.end());
        std::vector<store::SyncEvent> events;
        for (int i = 0; i < count; ++i) {
            const Uuid id = Uuid::new_v4();
            auto sealed = *crypto::seal_trusted_device_content(alice, bob_bundle, conversation, id,
                                                               "text", body);
            envelopes.push_back(*crypto::read_olm_envelope(sealed));
            events.push_back(store::SyncEvent{static_cast<std::uint64_t>(i + 1), conversation,
                                              alice.device_id, id, "message.olm.v1",
                                              Bytes(sealed.begin(), sealed.end()),
                                              DateTime::from_unix_ms(1'700'000'000'000 + i)});
        }
        // Stored as the loop stores them: pages of at most 250.
        for (std::size_t at = 0; at < events.size(); at += kPage) {
            const auto end = events.begin() + std::min<std::size_t>(at + kPage, events.size());
            const std::vector<store::SyncEvent> page(events.begin() + at, end);
            (void)store::store_sync_page(store, page, "c1");
        }
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    void fresh_copy() const {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ignored;
            fs::remove(work_db.string() + suffix, ignored);
        }
        fs::copy_file(template_db, work_db);
    }
};

Fixture& fixture(int count) {
    static std::map<int, std::unique_ptr<Fixture>> fixtures;
    auto& f = fixtures[count];
    if (!f) f = std::make_unique<Fixture>(count);
    return *f;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds of CPU time this thread has used.
double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The median of per-iteration ratios: one iteration disturbed by other work on the
// machine moves it less than it moves the ratio of the sums.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void BM_DecryptPage(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    auto& f = fixture(count);
    auto client =
        *api::new_long_api_client(f.work_db.string(), "https://127.0.0.1:1", "token", f.bob, f.key);
    const std::vector<records::DeliveryDevice> entries{f.alice_entry};
    outbox::DeliveryRosterFetcher roster = [entries](const api::DeviceApiClient&, const Uuid&)
        -> boost::asio::awaitable<Result<multi_device::VerifiedDeliveryRoster>> {
        co_return multi_device::VerifiedDeliveryRoster{{}, entries};
    };
    double ours = 0;
    double base = 0;
    std::vector<double> ratios;
    std::vector<double> cpu_ratios;
    for (auto _ : state) {
        state.PauseTiming();
        f.fresh_copy();
        auto snapshot = store::load_crypto_snapshot(store::ClientStore{f.work_db});
        const std::string text((*snapshot)->begin(), (*snapshot)->end());
        state.ResumeTiming();

        // Baseline: the bare Olm decryption of the page on a restored identity.
        auto identity = *crypto::restore_encrypted_snapshot(text, crypto::PickleKey(f.key));
        auto start = std::chrono::steady_clock::now();
        double cpu_start = thread_cpu_seconds();
        for (const auto& envelope : f.envelopes) {
            auto plain =
                crypto::olm_decrypt_from_device(identity, envelope.sender_device_id,
                                                envelope.sender_curve25519, envelope.olm_message);
            benchmark::DoNotOptimize(plain);
        }
        const double base_once = seconds_since(start);
        const double base_cpu = thread_cpu_seconds() - cpu_start;
        base += base_once;

        // Ours: the whole decryption step of a sync cycle, on the connection the loop
        // keeps open between its steps.
        state.PauseTiming();
        auto connection = *sync::open_decryption_connection(f.work_db.string());
        boost::asio::io_context io;
        state.ResumeTiming();
        start = std::chrono::steady_clock::now();
        cpu_start = thread_cpu_seconds();
        std::optional<sync::DecryptionOutcome> outcome;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                outcome = co_await sync::decrypt_pending_events(client, roster, connection);
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
        io.run();
        const double ours_once = seconds_since(start);
        const double ours_cpu = thread_cpu_seconds() - cpu_start;
        ours += ours_once;
        ratios.push_back(ours_once / base_once);
        cpu_ratios.push_back(ours_cpu / base_cpu);
        if (!outcome || outcome->decrypted != static_cast<std::uint64_t>(count)) {
            state.SkipWithError("the page did not decrypt");
            break;
        }
    }
    state.counters["ratio"] = median(ratios);
    state.counters["cpu_ratio"] = median(cpu_ratios);
    state.counters["base_ms"] = base * 1000 / state.iterations();
    state.counters["ours_ms"] = ours * 1000 / state.iterations();
    state.counters["events"] = count;
}
// One page, and the 5,000 events of twenty pages decrypted in one step, as a cycle that
// pulled them all does.
BENCHMARK(BM_DecryptPage)->Arg(kPage)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_DecryptPage)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The parts of the whole path that are not Olm: restoring and re-encoding the identity,
// and committing the page's contents, each on its own.
void BM_PageBookkeeping(benchmark::State& state) {
    auto& f = fixture(kPage);
    double restore_encode = 0;
    double commit = 0;
    std::vector<store::DecryptedMessage> messages;
    for (int i = 0; i < kPage; ++i) {
        messages.push_back({Uuid::new_v4(), "text", Bytes(70, 'x')});
    }
    for (auto _ : state) {
        state.PauseTiming();
        f.fresh_copy();
        const store::ClientStore store{f.work_db};
        auto snapshot = store::load_crypto_snapshot(store);
        const std::string text((*snapshot)->begin(), (*snapshot)->end());
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        auto identity = *crypto::restore_encrypted_snapshot(text, crypto::PickleKey(f.key));
        auto encoded = crypto::encode_encrypted_snapshot(identity, crypto::PickleKey(f.key));
        restore_encode += seconds_since(start);
        start = std::chrono::steady_clock::now();
        auto committed =
            store::commit_decryption_batch(store, messages, as_bytes(*encoded), *snapshot);
        commit += seconds_since(start);
        benchmark::DoNotOptimize(committed);
    }
    state.counters["restore_encode_ms"] = restore_encode * 1000 / state.iterations();
    state.counters["commit_ms"] = commit * 1000 / state.iterations();
}
BENCHMARK(BM_PageBookkeeping)->Unit(benchmark::kMillisecond)->Iterations(10);

// ---- the sender's cost per message

constexpr std::size_t kRecipients = outbox::kMaxRecipients;

struct SendFixture {
    fs::path dir;
    fs::path template_db;
    fs::path work_db;
    std::array<std::uint8_t, 32> key{};
    Uuid alice = Uuid::new_v4();
    Uuid conversation = Uuid::new_v4();
    std::vector<records::V2EventRoster> rosters;
    std::vector<records::DeliveryDevice> recipients;
    std::vector<std::uint8_t> body;

    SendFixture() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-send-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        template_db = dir / "template.sqlite3";
        work_db = dir / "client.sqlite3";
        for (auto& b : key) b = static_cast<std::uint8_t>(std::rand());
        const std::string text =
            "Привет! Встречаемся завтра в 10:00 у входа, возьми ноутбук и зарядку.";
        body.assign(text.begin(), text.end());
        auto store = *store::open_client_store(template_db);
        (void)*crypto_state::ensure_e2ee_identity(store, crypto::PickleKey(key), alice);
        std::array<std::uint8_t, 32> head{};
        head[0] = 7;
        for (std::size_t i = 0; i < kRecipients; ++i) {
            auto peer = std::move(*crypto::create_device_identity(Uuid::new_v4()));
            auto keys = *crypto::parse_local_identity_keys(peer);
            trust::DeliveryKeyBundle bundle{peer.device_id, keys.ed25519, keys.curve25519,
                                            keys.fallback_key};
            recipients.push_back(
                {peer.device_id, encode_base64url(trust::encode_delivery_key_bundle(bundle))});
            rosters.push_back(records::V2EventRoster{Uuid::new_v4(), 1, encode_base64url(head), 0});
        }
        // One message first, so every iteration seals on established sessions, as all
        // but the first message of a conversation do.
        auto client = *api::new_long_api_client(template_db.string(), "https://127.0.0.1:1",
                                                "token", alice, key);
        auto first = outbox::enqueue_v2_delivery(client, conversation, Uuid::new_v4(), "text", body,
                                                 rosters, recipients, 1'700'000'000'000);
        if (!first)
            std::fprintf(stderr, "warm-up enqueue failed: %s\n", first.error().full().c_str());
    }
    ~SendFixture() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    void fresh_copy() const {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ignored;
            fs::remove(work_db.string() + suffix, ignored);
        }
        fs::copy_file(template_db, work_db);
    }
};

SendFixture& send_fixture() {
    static SendFixture f;
    return f;
}

// Bare libolm encryption of `plain` on one session, with the random bytes it asks for.
bool olm_encrypt_once(::OlmSession* session, const std::vector<std::uint8_t>& plain) {
    std::vector<std::uint8_t> random(::olm_encrypt_random_length(session));
    for (auto& b : random) b = static_cast<std::uint8_t>(std::rand());
    std::vector<std::uint8_t> out(::olm_encrypt_message_length(session, plain.size()));
    const std::size_t written = ::olm_encrypt(session, plain.data(), plain.size(), random.data(),
                                              random.size(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    return written != ::olm_error();
}

void BM_SendToFourDevices(benchmark::State& state) {
    auto& f = send_fixture();
    auto client = *api::new_long_api_client(f.work_db.string(), "https://127.0.0.1:1", "token",
                                            f.alice, f.key);
    double ours = 0;
    double base = 0;
    std::int64_t now_ms = 1'700'000'100'000;
    for (auto _ : state) {
        state.PauseTiming();
        f.fresh_copy();
        auto snapshot = store::load_crypto_snapshot(store::ClientStore{f.work_db});
        const std::string text((*snapshot)->begin(), (*snapshot)->end());
        auto identity = *crypto::restore_encrypted_snapshot(text, crypto::PickleKey(f.key));
        std::vector<::OlmSession*> sessions;
        for (const auto& recipient : f.recipients) {
            sessions.push_back(identity.sessions.at(recipient.device_id).back().get());
        }
        state.ResumeTiming();

        // Baseline: bare Olm encryption of the payload on the same sessions.
        auto start = std::chrono::steady_clock::now();
        bool encrypted = true;
        for (auto* session : sessions) encrypted = olm_encrypt_once(session, f.body) && encrypted;
        base += seconds_since(start);

        // Ours: the whole queueing of one message.
        start = std::chrono::steady_clock::now();
        auto queued = outbox::enqueue_v2_delivery(client, f.conversation, Uuid::new_v4(), "text",
                                                  f.body, f.rosters, f.recipients, ++now_ms);
        ours += seconds_since(start);
        if (!encrypted || !queued) {
            const std::string why = queued ? "Olm encryption failed" : queued.error().full();
            state.SkipWithError(why.c_str());
            break;
        }
    }
    state.counters["ratio"] = base > 0 ? ours / base : 0;
    state.counters["base_ms"] = base * 1000 / state.iterations();
    state.counters["ours_ms"] = ours * 1000 / state.iterations();
    state.counters["recipients"] = kRecipients;
}
BENCHMARK(BM_SendToFourDevices)->Unit(benchmark::kMillisecond)->Iterations(50);

// ---- the sender's cost as the snapshot grows

// A snapshot holding one established outbound session per peer device (1, 100 or 1,000
// peers); each iteration queues one message to one of those peers, against bare Olm
// encryption of the same payload on that peer's session. "vs_1_peer" compares the cost
// per send with that of the one-peer snapshot measured earlier in the same run (budget:
// at most 4 at 1,000 peers, and linear growth at worst).
struct StoredSessionsFixture {
    fs::path dir;
    fs::path template_db;
    fs::path work_db;
    std::array<std::uint8_t, 32> key{};
    Uuid alice = Uuid::new_v4();
    Uuid conversation = Uuid::new_v4();
    std::vector<records::V2EventRoster> rosters;
    records::DeliveryDevice recipient;
    std::vector<std::uint8_t> body;

    explicit StoredSessionsFixture(int peers) {
        std::string pattern =
            (fs::temp_directory_path() / "quorvel-send-sessions-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        template_db = dir / "template.sqlite3";
        work_db = dir / "client.sqlite3";
        for (auto& b : key) b = static_cast<std::uint8_t>(std::rand());
        const std::string text =
            "Привет! Встречаемся завтра в 10:00 у входа, возьми ноутбук и зарядку.";
        body.assign(text.begin(), text.end());
        auto store = *store::open_client_store(template_db);
        auto identity = *crypto_state::ensure_e2ee_identity(store, crypto::PickleKey(key), alice);
        std::array<std::uint8_t, 32> head{};
        head[0] = 7;
        rosters.push_back(records::V2EventRoster{Uuid::new_v4(), 1, encode_base64url(head), 0});
        // Every peer gets one message, so the snapshot holds one session per peer.
        for (int i = 0; i < peers; ++i) {
            auto peer = std::move(*crypto::create_device_identity(Uuid::new_v4()));
            auto keys = *crypto::parse_local_identity_keys(peer);
            trust::DeliveryKeyBundle bundle{peer.device_id, keys.ed25519, keys.curve25519,
                                            keys.fallback_key};
            (void)*crypto::seal_trusted_device_content(identity, bundle, conversation,
                                                       Uuid::new_v4(), "text", body);
            if (i == 0) {
                recipient = {peer.device_id,
                             encode_base64url(trust::encode_delivery_key_bundle(bundle))};
            }
        }
        auto snapshot = *crypto::encode_encrypted_snapshot(identity, crypto::PickleKey(key));
        (void)store::save_crypto_snapshot(store, as_bytes(snapshot));
    }
    ~StoredSessionsFixture() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    void fresh_copy() const {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ignored;
            fs::remove(work_db.string() + suffix, ignored);
        }
        fs::copy_file(template_db, work_db);
    }
};

StoredSessionsFixture& stored_sessions_fixture(int peers) {
    static std::map<int, std::unique_ptr<StoredSessionsFixture>> fixtures;
    auto& f = fixtures[peers];
    if (!f) f = std::make_unique<StoredSessionsFixture>(peers);
    return *f;
}

// One timed send on a fresh copy of the fixture's store, with an idle connection held open
// as the window holds one for as long as it runs (so the send's own connection is never the
// last one, whose close would checkpoint the journal). Seconds, or a negative value with
// `why` set.
double timed_send(const StoredSessionsFixture& f, std::int64_t now_ms, std::string& why) {
    f.fresh_copy();
    auto keep_alive = store::open_store_connection(store::ClientStore{f.work_db});
    auto client = *api::new_long_api_client(f.work_db.string(), "https://127.0.0.1:1", "token",
                                            f.alice, f.key);
    const auto start = std::chrono::steady_clock::now();
    auto queued = outbox::enqueue_v2_delivery(client, f.conversation, Uuid::new_v4(), "text",
                                              f.body, f.rosters, {f.recipient}, now_ms);
    const double spent = seconds_since(start);
    if (!keep_alive || !queued) {
        why = queued ? keep_alive.error().full() : queued.error().full();
        return -1;
    }
    return spent;
}

void BM_SendWithStoredSessions(benchmark::State& state) {
    const int peers = static_cast<int>(state.range(0));
    auto& one = stored_sessions_fixture(1);
    auto& f = stored_sessions_fixture(peers);
    // Each iteration times the bare encryption, a send with one stored session and a send
    // with `peers` of them back to back, so a machine busy with other work disturbs all
    // three alike; the counters are medians of the per-iteration ratios.
    std::vector<double> ratios;
    std::vector<double> growth;
    double ours = 0;
    std::int64_t now_ms = 1'700'000'100'000;
    for (auto _ : state) {
        state.PauseTiming();
        auto snapshot = store::load_crypto_snapshot(store::ClientStore{f.template_db});
        const std::string text((*snapshot)->begin(), (*snapshot)->end());
        auto identity = *crypto::restore_encrypted_snapshot(text, crypto::PickleKey(f.key),
                                                            crypto::SessionLoading::on_demand);
        (void)crypto::wake_peer_sessions(identity, f.recipient.device_id);
        ::OlmSession* session = identity.sessions.at(f.recipient.device_id).back().get();

        auto start = std::chrono::steady_clock::now();
        const bool encrypted = olm_encrypt_once(session, f.body);
        const double base = seconds_since(start);
        std::string why;
        const double single = timed_send(one, ++now_ms, why);
        const double many = single < 0 ? -1 : timed_send(f, ++now_ms, why);
        state.ResumeTiming();
        if (!encrypted || many < 0) {
            if (why.empty()) why = "Olm encryption failed";
            state.SkipWithError(why.c_str());
            break;
        }
        ours += many;
        ratios.push_back(many / base);
        growth.push_back(many / single);
    }
    state.counters["ratio"] = median(ratios);
    state.counters["vs_1_peer"] = median(growth);
    state.counters["ours_ms"] = ours * 1000 / static_cast<double>(state.iterations());
    state.counters["snapshot_kb"] = static_cast<double>(fs::file_size(f.template_db)) / 1024;
}
BENCHMARK(BM_SendWithStoredSessions)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
