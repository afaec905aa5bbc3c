// Opening a conversation and rebuilding the list, measured against a bare SELECT of the
// same rows on an already open connection in the same run. The store operations pay
// for their own connection (open, busy time-out, two pragmas), the row mapping, the
// previews and the edit folding; the ratios below show what that costs.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "quorvel/store/account.hpp"
#include "quorvel/store/conversations.hpp"

namespace {

using quorvel::Uuid;
namespace store = quorvel::store;

constexpr int kMessages = 100000;
// One big conversation plus the 199 that the SQL script generates. The script has its counts
// written out as literals, so a change here must be made there too, or BM_ConversationList reports
// a wrong row count.
constexpr int kConversations = 200;
const char* kBigConversation = "0000beef-0000-4000-8000-000000000000";
const char* kOwnDevice = "d0000000-0000-4000-8000-0000000000aa";

// Filled by build_data_set before any benchmark runs. The store operations go through g_store,
// while the bare SELECTs share the one open connection g_bare until main closes it.
std::filesystem::path g_dir;
store::ClientStore g_store;
sqlite3* g_bare = nullptr;

// Accepts the three success codes, so the same helper can follow an open, a prepare, an exec or a
// step. Anything else ends the program, since ratios over a partly built data set would mean
// nothing.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// One transaction of bulk inserts, then a store open that rebuilds the summaries.
void build_data_set() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string.
    g_dir = ::mkdtemp(pattern.data());
    auto path = g_dir / "client.sqlite3";
    // The script below only inserts and creates no tables, so the store has to be opened once
    // before it to set up the schema.
    if (!store::open_client_store(path).ok()) std::exit(1);
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    // The big conversation gets sequences 1 to 100000. Every third event is from the own device,
    // and every 97th is an edit of the message just before it: event 97 edits message 96. The
    // other 995 events are spread by i % 199, five to each small conversation, with sequences from
    // 100001 on. Their times start one second after the last big one, so order by time and order
    // by sequence agree. Events and contents are joined by the ids that printf forms from the same
    // counter.
    const std::string sql =
        std::string(R"sql(
BEGIN IMMEDIATE;
INSERT INTO local_account VALUES (1, 'b0000000-0000-4000-8000-000000000001', ')sql") +
        kOwnDevice + R"sql(', 'bench');
INSERT INTO local_conversations (conversation_id, kind, title, peer_device_id, created_at_ms, last_sequence)
VALUES (')sql" +
        kBigConversation +
        R"sql(', 'direct', 'Большой чат', 'd0000000-0000-4000-8000-0000000000bb', 1714558830000, 100000);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO cached_events
SELECT i, ')sql" +
        kBigConversation + R"sql(',
       CASE WHEN i % 3 = 0 THEN ')sql" +
        kOwnDevice + R"sql(' ELSE 'd0000000-0000-4000-8000-0000000000bb' END,
       printf('e0000000-0000-4000-8000-%012d', i), 'message.olm.v1', randomblob(180),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1714558830 + i, 'unixepoch')
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO decrypted_messages
SELECT printf('e0000000-0000-4000-8000-%012d', i),
       CASE WHEN i % 97 = 0 THEN 'edit' ELSE 'text' END,
       CASE WHEN i % 97 = 0
            THEN CAST(printf('{"target":"e0000000-0000-4000-8000-%012d","text":"правка %d"}', i - 1, i) AS BLOB)
            ELSE CAST(printf('Сообщение номер %d: немного текста, чтобы строка была похожа на настоящую **Markdown** переписку.', i) AS BLOB) END
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 199)
INSERT INTO local_conversations (conversation_id, kind, title, peer_device_id, created_at_ms, last_sequence)
SELECT printf('c0000000-0000-4000-8000-%012d', i), 'direct', 'Собеседник ' || i, NULL, 1700000000000 + i, 0 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 995)
INSERT INTO cached_events
SELECT 100000 + i, printf('c0000000-0000-4000-8000-%012d', (i % 199) + 1), 'd0000000-0000-4000-8000-0000000000cc',
       printf('f0000000-0000-4000-8000-%012d', i), 'message.olm.v1', randomblob(180),
       strftime('%Y-%m-%dT%H:%M:%S+00:00', 1714658830 + i, 'unixepoch')
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 995)
INSERT INTO decrypted_messages
SELECT printf('f0000000-0000-4000-8000-%012d', i), 'text', CAST('Привет! Как дела? ' || i AS BLOB) FROM n;
DELETE FROM client_metadata WHERE key = 'conversation_summary_projection_v1';
COMMIT;
)sql";
    // The script's last DELETE removes the projection marker in the same transaction as the rows,
    // so the open that follows finds all the data but no marker and builds the summaries from it.
    check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, "build");
    sqlite3_close(db);
    auto reopened = store::open_client_store(path);  // rebuilds the summaries
    if (!reopened.ok()) std::exit(1);
    g_store = *reopened;
    // Without SQLITE_OPEN_CREATE a wrong path fails here instead of giving an empty database to
    // measure against.
    check(sqlite3_open_v2(path.c_str(), &g_bare, SQLITE_OPEN_READWRITE, nullptr), g_bare,
          "bare open");
}

void BM_MessageWindow(benchmark::State& state) {
    // Both ids are parsed before the loop, so that the timing covers only the page load.
    const Uuid conversation = *Uuid::parse(kBigConversation);
    const Uuid own = *Uuid::parse(kOwnDevice);
    for (auto _ : state) {
        auto rows = store::load_message_page(g_store, conversation, own,
                                             static_cast<std::uint64_t>(state.range(0)));
        if (!rows.ok()) state.SkipWithError(rows.error().full().c_str());
        benchmark::DoNotOptimize(rows);
    }
}

// The same newest rows read raw from an open connection: no open, no mapping.
void BM_BareWindowSelect(benchmark::State& state) {
    sqlite3_stmt* stmt = nullptr;
    // Prepared once outside the loop, so an iteration pays only for binding, stepping and
    // resetting. Each event in this data set has a decrypted row, so the CASE yields the plaintext
    // throughout.
    check(sqlite3_prepare_v2(g_bare, R"sql(
SELECT e.client_event_id, e.sender_device_id, e.event_kind,
       CASE WHEN d.client_event_id IS NOT NULL THEN d.plaintext ELSE e.ciphertext END,
       d.client_event_id IS NOT NULL, COALESCE(d.content_kind, 'text'),
       unixepoch(e.created_at) * 1000, e.server_sequence
  FROM cached_events e LEFT JOIN decrypted_messages d ON d.client_event_id = e.client_event_id
 WHERE e.conversation_id = ?1 ORDER BY e.server_sequence DESC LIMIT ?2)sql",
                             -1, &stmt, nullptr),
          g_bare, "prepare");
    for (auto _ : state) {
        // SQLITE_STATIC spares a copy and is allowed because the text is a string literal that
        // outlives the statement.
        sqlite3_bind_text(stmt, 1, kBigConversation, -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, state.range(0));
        std::size_t bytes = 0;
        // Asking for the sizes of the id and the body makes each row's values be looked at, and
        // the sum gives DoNotOptimize a result that depends on them.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0) +
                                              sqlite3_column_bytes(stmt, 3));
        }
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // next iteration relies on this.
        sqlite3_reset(stmt);
        benchmark::DoNotOptimize(bytes);
    }
    // An unfinalized statement would make the sqlite3_close of g_bare in main fail with
    // SQLITE_BUSY.
    sqlite3_finalize(stmt);
}

void BM_ConversationList(benchmark::State& state) {
    for (auto _ : state) {
        auto rows = store::load_conversation_list(g_store);
        if (!rows.ok()) state.SkipWithError(rows.error().full().c_str());
        // A short list would look fast, so a wrong count is reported as an error rather than timed
        // as a good result.
        if (rows.ok() && rows->size() != kConversations) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(rows);
    }
}

void BM_BareListSelect(benchmark::State& state) {
    sqlite3_stmt* stmt = nullptr;
    // Reads the summary rows that the reopen in build_data_set rebuilt. The limit of 200 matches
    // kConversations, so both sides return the same number of rows.
    check(sqlite3_prepare_v2(g_bare, R"sql(
SELECT c.conversation_id, c.title, s.latest_sequence, s.latest_created_at_ms, s.unread_count,
       s.latest_event_kind, s.latest_body, s.latest_decrypted, s.latest_content_kind
  FROM local_conversations c
  JOIN conversation_summary_projection s ON s.conversation_id = c.conversation_id
 ORDER BY s.latest_sequence DESC, s.latest_created_at_ms DESC LIMIT 200)sql",
                             -1, &stmt, nullptr),
          g_bare, "prepare");
    for (auto _ : state) {
        std::size_t bytes = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1) +
                                              sqlite3_column_bytes(stmt, 6));
        }
        sqlite3_reset(stmt);
        benchmark::DoNotOptimize(bytes);
    }
    sqlite3_finalize(stmt);
}

// The fixed cost every store operation pays: open, busy time-out, two pragmas, close.
void BM_OpenConnection(benchmark::State& state) {
    for (auto _ : state) {
        // The connection is destroyed at the end of each pass, which puts its close inside the
        // measured time.
        auto connection = store::open_store_connection(g_store);
        if (!connection.ok()) state.SkipWithError(connection.error().full().c_str());
        benchmark::DoNotOptimize(connection);
    }
}

// MinTime becomes part of the reported name as "/min_time:0.200", and print_ratios looks the runs
// up by that full name. Changing the value here means changing the strings there.
BENCHMARK(BM_OpenConnection)->Unit(benchmark::kMicrosecond)->MinTime(0.2);
// Each Arg is added to the name too, as in "BM_MessageWindow/50/min_time:0.200", and must also be
// in the list that print_ratios walks to get a line in the table.
BENCHMARK(BM_MessageWindow)
    ->Arg(50)
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2);
BENCHMARK(BM_BareWindowSelect)
    ->Arg(50)
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2);
BENCHMARK(BM_ConversationList)->Unit(benchmark::kMicrosecond)->MinTime(0.2);
BENCHMARK(BM_BareListSelect)->Unit(benchmark::kMicrosecond)->MinTime(0.2);

// Collects the mean time per iteration of every run to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Besides leaving out runs that measured nothing, this keeps the division below from
            // dividing by zero.
            if (run.iterations > 0) {
                // The accumulated time is wall time in seconds, whatever unit the benchmark
                // displays. The division turns it into seconds per iteration.
                times_[run.benchmark_name()] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const {
        std::printf("\n%-28s %12s %12s %8s %s\n", "operation", "store (ms)", "bare (ms)", "ratio",
                    "budget");
        for (int n : {50, 100, 250, 500}) {
            line("message window " + std::to_string(n),
                 "BM_MessageWindow/" + std::to_string(n) + "/min_time:0.200",
                 "BM_BareWindowSelect/" + std::to_string(n) + "/min_time:0.200", 5.0);
        }
        line("conversation list 200", "BM_ConversationList/min_time:0.200",
             "BM_BareListSelect/min_time:0.200", 16.0);
    }

  private:
    void line(const std::string& label, const std::string& ours, const std::string& bare,
              double budget_ms) const {
        auto a = times_.find(ours);
        auto b = times_.find(bare);
        // A pair with a missing half, as after a benchmark filter, is left out of the table
        // without a message.
        if (a == times_.end() || b == times_.end()) return;
        // Seconds to milliseconds: 0.0012 s for the store and 0.0004 s for the bare SELECT print
        // as 1.200, 0.400 and a ratio of 3.00.
        const double ours_ms = a->second * 1e3;
        const double bare_ms = b->second * 1e3;
        // The verdict compares the store's own time with the budget, not the ratio, and a time
        // equal to the budget counts as OVER.
        std::printf("%-28s %12.3f %12.3f %8.2f %s %.0f ms\n", label.c_str(), ours_ms, bare_ms,
                    ours_ms / bare_ms, ours_ms < budget_ms ? "within" : "OVER", budget_ms);
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Must come before the run, because the benchmarks use g_store and g_bare without checking
    // them. Done here, its cost stays out of the timings.
    build_data_set();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    // The connection is closed before the directory that holds its database file is removed.
    sqlite3_close(g_bare);
    std::filesystem::remove_all(g_dir);
    return 0;
}
