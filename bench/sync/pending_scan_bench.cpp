// Cost of one sync cycle's look for events to decrypt, over stores of 10,000, 100,000 and
// 1,000,000 cached events that all have their content already, as a long-used client has.
// Each cycle is run as the loop runs it: a page of 25 new events is stored and noted (not
// timed), the loop's watermark scan finds them (timed), and their contents are committed
// and the watermark advanced (not timed); every iteration runs one cycle on each store. The store
// is built once per size in one transaction with prepared statements, its conversation index made
// after the rows.
//
// Budget: a cycle over 1,000,000 events costs at most 2x a cycle over 10,000. The program
// prints the median ratios after the runs, and for comparison the cost
// of reading the whole store for pending events, as every cycle did before the watermark
// (and as the first cycle of a loop still does).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/store/client_store.hpp"
#include "quorvel/store/sync.hpp"
#include "quorvel/sync/sync_loop.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

constexpr int kPageEvents = 25;
constexpr int kConversations = 100;
constexpr std::size_t kCiphertextBytes = 300;  // about a sealed text message's envelope

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Identifiers that look random (a bijection of the counter), as real ones do: the lookups
// of the whole-store scan then land all over the content index.
std::string event_id_text(std::uint64_t n) {
    const std::uint64_t mixed = (n * 0x9E3779B97F4A7C15ull) & 0xFFFFFFFFFFFFull;
    char text[64];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8000-%012llx",
                  static_cast<unsigned>(mixed >> 16), static_cast<unsigned>(mixed & 0xFFFF),
                  static_cast<unsigned>(n & 0xFFF), static_cast<unsigned long long>(mixed));
    return text;
}

std::string conversation_text(int n) {
    char text[64];
    std::snprintf(text, sizeof text, "c0000000-0000-4000-8000-%012d", n);
    return text;
}

const char* kSender = "d0000000-0000-4000-8000-0000000000bb";

struct ScanStore {
    fs::path dir;
    store::ClientStore store;
    std::int64_t events = 0;
    std::int64_t next_sequence = 0;
    double build_seconds = 0;

    explicit ScanStore(std::int64_t count) : events(count) {
        std::string pattern = (fs::temp_directory_path() / "quorvel-scan-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        const auto path = dir / "client.sqlite3";
        auto opened = store::open_client_store(path);  // schema and markers
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().full().c_str());
            std::exit(1);
        }
        store = *opened;
        const auto start = std::chrono::steady_clock::now();
        sqlite3* db = nullptr;
        check(sqlite3_open(path.c_str(), &db), db, "open");
        // A throwaway file: no journal, no syncs, and a page cache that holds the indexes
        // the random identifiers are inserted into; the store's WAL mode comes back after.
        check(sqlite3_exec(db,
                           "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                           "PRAGMA cache_size = -1048576; BEGIN IMMEDIATE;",
                           nullptr, nullptr, nullptr),
              db, "begin");
        // The conversation index is built once after the load rather than row by row (the
        // same definition, read back from the schema).
        std::string index_sql;
        {
            sqlite3_stmt* read = nullptr;
            check(sqlite3_prepare_v2(db,
                                     "SELECT sql FROM sqlite_master WHERE type = 'index' AND "
                                     "name = 'cached_events_conversation_sequence'",
                                     -1, &read, nullptr),
                  db, "read index");
            if (sqlite3_step(read) == SQLITE_ROW) {
                index_sql = reinterpret_cast<const char*>(sqlite3_column_text(read, 0));
            }
            sqlite3_finalize(read);
            if (!index_sql.empty()) {
                check(sqlite3_exec(db, "DROP INDEX cached_events_conversation_sequence", nullptr,
                                   nullptr, nullptr),
                      db, "drop index");
            }
        }
        sqlite3_stmt* conversation = nullptr;
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO local_conversations (conversation_id, kind, title, "
                                 "created_at_ms, last_sequence) VALUES (?1, 'direct', ?2, 0, 0)",
                                 -1, &conversation, nullptr),
              db, "prepare conversation");
        for (int c = 0; c < kConversations; ++c) {
            const std::string id = conversation_text(c);
            const std::string title = "Чат " + std::to_string(c);
            sqlite3_bind_text(conversation, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(conversation, 2, title.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(conversation), db, "insert conversation");
            sqlite3_reset(conversation);
        }
        sqlite3_finalize(conversation);

        sqlite3_stmt* event = nullptr;
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO cached_events (server_sequence, conversation_id, "
                                 "sender_device_id, client_event_id, event_kind, ciphertext, "
                                 "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                 -1, &event, nullptr),
              db, "prepare event");
        const std::vector<std::uint8_t> ciphertext(kCiphertextBytes, 0x5a);
        const std::string plaintext = "Привет! Встречаемся завтра в 10:00 у входа.";
        std::vector<std::string> conversations;
        for (int c = 0; c < kConversations; ++c) conversations.push_back(conversation_text(c));
        for (std::int64_t i = 1; i <= count; ++i) {
            const std::string id = event_id_text(static_cast<std::uint64_t>(i));
            sqlite3_bind_int64(event, 1, i);
            sqlite3_bind_text(event, 2, conversations[i % kConversations].c_str(), -1,
                              SQLITE_STATIC);
            sqlite3_bind_text(event, 3, kSender, -1, SQLITE_STATIC);
            sqlite3_bind_text(event, 4, id.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(event, 5, i % 10 == 0 ? "message.olm.group.v1" : "message.olm.v1", -1,
                              SQLITE_STATIC);
            sqlite3_bind_blob(event, 6, ciphertext.data(), static_cast<int>(ciphertext.size()),
                              SQLITE_STATIC);
            sqlite3_bind_text(event, 7, "2026-01-02T03:04:05+00:00", -1, SQLITE_STATIC);
            check(sqlite3_step(event), db, "insert event");
            sqlite3_reset(event);
        }
        sqlite3_finalize(event);
        // Every event has its content, inserted in identifier order (appends to the index).
        sqlite3_stmt* content = nullptr;
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO decrypted_messages (client_event_id, content_kind, "
                                 "plaintext) SELECT client_event_id, 'text', ?1 FROM "
                                 "cached_events ORDER BY client_event_id",
                                 -1, &content, nullptr),
              db, "prepare content");
        sqlite3_bind_blob(content, 1, plaintext.data(), static_cast<int>(plaintext.size()),
                          SQLITE_STATIC);
        check(sqlite3_step(content), db, "insert contents");
        sqlite3_finalize(content);
        if (!index_sql.empty()) {
            check(sqlite3_exec(db, index_sql.c_str(), nullptr, nullptr, nullptr), db,
                  "create index");
        }
        check(sqlite3_exec(db, "COMMIT; PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr), db,
              "commit");
        sqlite3_close(db);
        build_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        next_sequence = count + 1;
    }
    ~ScanStore() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // The next page of new events from other devices, as a cycle stores it.
    std::vector<store::SyncEvent> next_page() {
        std::vector<store::SyncEvent> page;
        for (int i = 0; i < kPageEvents; ++i, ++next_sequence) {
            page.push_back(store::SyncEvent{
                static_cast<std::uint64_t>(next_sequence),
                *Uuid::parse(conversation_text(static_cast<int>(next_sequence % kConversations))),
                *Uuid::parse(kSender),
                *Uuid::parse(event_id_text(static_cast<std::uint64_t>(next_sequence))),
                "message.olm.v1", Bytes(kCiphertextBytes, 0x5a),
                DateTime::from_unix_ms(1'767'323'045'000)});
        }
        return page;
    }
};

ScanStore& scan_store(std::int64_t count) {
    static std::map<std::int64_t, std::unique_ptr<ScanStore>> stores;
    auto& s = stores[count];
    if (!s) s = std::make_unique<ScanStore>(count);
    return *s;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

constexpr std::int64_t kSizes[] = {10'000, 100'000, 1'000'000};

std::map<std::int64_t, double> g_cycle_median_ms;
std::map<std::int64_t, double> g_cycle_ratio;
std::map<std::int64_t, double> g_whole_store_ms;

// One store as a loop sees it: the connection it keeps and its watermark, after the first
// cycle (which reads the whole store).
struct LoopView {
    ScanStore& s;
    store::Connection connection;
    sync::PendingEventWatermark pending;
};

// One cycle on `view`; the time of its scan in ms, or an error text.
Result<double> cycle(LoopView& view) {
    auto page = view.s.next_page();
    if (auto stored = store::store_sync_page(view.s.store, page, "c1"); !stored) {
        return std::move(stored).error();
    }
    for (const auto& event : page) view.pending.note_stored(event.event_order);

    const auto start = std::chrono::steady_clock::now();
    auto scanned = view.pending.scan(view.connection);
    const double ms =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000;
    if (!scanned) return std::move(scanned).error();
    if (scanned->events.size() != static_cast<std::size_t>(kPageEvents)) {
        return Error("the scan did not find the new page");
    }

    std::vector<store::DecryptedMessage> contents;
    for (const auto& event : scanned->events) {
        contents.push_back({event.client_event_id, "text", Bytes(40, 'x')});
    }
    auto committed = store::immediate_transaction(view.connection, [&]() -> Status {
        return store::store_decrypted_batch(view.connection, contents, {});
    });
    if (!committed) return std::move(committed).error();
    view.pending.advance(scanned->highest_sequence, {});
    return ms;
}

// Each iteration runs one cycle on every store back to back, so a change of the machine's
// load between sizes moves all of them alike; the iteration time is the largest store's.
void BM_CyclePendingScan(benchmark::State& state) {
    std::vector<std::unique_ptr<LoopView>> views;
    for (std::int64_t count : kSizes) {
        auto& s = scan_store(count);
        auto connection = sync::open_decryption_connection(s.store.path.string());
        if (!connection) {
            state.SkipWithError(connection.error().full().c_str());
            return;
        }
        auto view = std::make_unique<LoopView>(LoopView{s, std::move(*connection), {}});
        auto first = view->pending.scan(view->connection);
        if (!first || !first->events.empty()) {
            state.SkipWithError("the built store has pending events");
            return;
        }
        view->pending.advance(first->highest_sequence, {});
        views.push_back(std::move(view));
    }

    std::map<std::int64_t, std::vector<double>> times;
    std::map<std::int64_t, std::vector<double>> ratios;
    for (auto _ : state) {
        std::map<std::int64_t, double> once;
        for (auto& view : views) {
            auto ms = cycle(*view);
            if (!ms) {
                state.SkipWithError(ms.error().full().c_str());
                return;
            }
            once[view->s.events] = *ms;
            times[view->s.events].push_back(*ms);
        }
        for (const auto& [count, ms] : once) ratios[count].push_back(ms / once.at(kSizes[0]));
        state.SetIterationTime(once.at(kSizes[2]) / 1000);
    }
    for (std::int64_t count : kSizes) {
        g_cycle_median_ms[count] = median(times[count]);
        g_cycle_ratio[count] = median(ratios[count]);
        const std::string size = std::to_string(count / 1000) + "k";
        state.counters["ms_" + size] = g_cycle_median_ms[count];
        state.counters["ratio_" + size] = g_cycle_ratio[count];
    }
    state.counters["build_s_1000k"] = scan_store(kSizes[2]).build_seconds;
}
BENCHMARK(BM_CyclePendingScan)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

// For comparison: one read of the whole store for pending events.
void BM_WholeStoreScan(benchmark::State& state) {
    const std::int64_t count = state.range(0);
    auto& s = scan_store(count);
    auto connection = sync::open_decryption_connection(s.store.path.string());
    if (!connection) {
        state.SkipWithError(connection.error().full().c_str());
        return;
    }
    const std::string_view kinds[] = {"message.olm.v1", "message.olm.group.v1"};
    std::vector<double> runs;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto pending = store::load_undecrypted_events(*connection, kinds);
        runs.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000);
        if (!pending || !pending->empty()) state.SkipWithError("unexpected pending events");
    }
    g_whole_store_ms[count] = median(runs);
    state.counters["median_ms"] = g_whole_store_ms[count];
}
BENCHMARK(BM_WholeStoreScan)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (!g_cycle_ratio.empty()) {
        std::printf(
            "\nOne cycle's pending-event scan (median ms; median of the per-cycle ratios to the "
            "10,000-event store run in the same iteration):\n");
        for (const auto& [count, ratio] : g_cycle_ratio) {
            std::printf("  %9lld events: %8.3f ms  ratio %.2f%s\n", static_cast<long long>(count),
                        g_cycle_median_ms[count], ratio,
                        count == 1'000'000
                            ? (ratio <= 2.0 ? "  (budget 2.00: met)" : "  (budget 2.00: MISSED)")
                            : "");
        }
    }
    if (!g_whole_store_ms.empty()) {
        std::printf("Reading the whole store for pending events (a loop's first cycle):\n");
        for (const auto& [count, ms] : g_whole_store_ms) {
            std::printf("  %9lld events: %8.1f ms\n", static_cast<long long>(count), ms);
        }
    }
    return 0;
}
