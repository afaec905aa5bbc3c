// The window's list rebuild and the opening of a conversation, on the GUI thread as the
// window runs them, over real stores:
//
//  - refresh_views after a sync page (50 new events) in a store of 200 conversations and
//    10,000 messages, with and without the selected peer's safety code (which restores the
//    E2EE identity from the store), against the 16 ms of one frame and against the store
//    reads the rebuild makes, timed alone in the same run;
//  - select_conversation of a conversation holding 100,000 of the store's messages (its first
//    page of 50, or a window reaching back to a saved reading position), against 5 ms and
//    against the store's page read alone.
//
// Each line of the table at the end gives the mean time, the ratio to the baseline measured
// in the same run and the ratio to the budget.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/reading.hpp"
#include "backend/reading/views.hpp"
#include "chat_backend.hpp"
#include "quorvel/base/time.hpp"
#include "quorvel/crypto/identity.hpp"
#include "quorvel/crypto_state/transaction.hpp"
#include "quorvel/store/account.hpp"
#include "quorvel/store/conversations.hpp"
#include "seed_store.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::app;
using quorvel::test::seed_id;
using Clock = std::chrono::steady_clock;

constexpr int kPageEvents = 50;

struct DataSet {
    std::filesystem::path root;
    std::unique_ptr<test::StoreSeeder> seeder;
    test::DemoAccount account;
    std::unique_ptr<ChatBackend> backend;
};

DataSet g_list;  // 200 conversations, 10,000 messages
DataSet g_big;   // one conversation of 100,000 messages among 200
const std::array<std::uint8_t, 32> kKey = [] {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 7);
    return key;
}();
std::uint32_t g_page_counter = 0;

std::filesystem::path make_root(const char* name) {
    std::string pattern = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
    return pattern;
}

// A backend over the data set's directory, as the window creates it.
std::unique_ptr<ChatBackend> open_backend(const DataSet& set) {
    setenv("LOCALAPPDATA", set.root.c_str(), 1);
    return std::make_unique<ChatBackend>();
}

// This device's identity, and the peer of the first conversation pinned in it, so that the
// rebuild can compute a safety code.
void store_identity_with_pin(DataSet& set, const Uuid& peer_device) {
    const crypto::PickleKey key(kKey);
    auto own = crypto_state::ensure_e2ee_identity(set.seeder->store(), key, set.account.device_id);
    auto peer = crypto::create_device_identity(peer_device);
    if (!own || !peer) std::exit(1);
    auto pinned = crypto_state::run_crypto_transaction<bool>(
        set.seeder->store(), key, [&](crypto::E2eeIdentity& identity) -> Result<bool> {
            identity.peer_pins[peer_device] = peer->public_bundle;
            return true;
        });
    if (!pinned) std::exit(1);
}

void build_list_set() {
    g_list.root = make_root("quorvel-bench-list");
    g_list.seeder = std::make_unique<test::StoreSeeder>(g_list.root / "Quorvel" / "client.sqlite3");
    g_list.account = test::seed_demo_store(*g_list.seeder, 200, 10'000, now_unix_ms());
    store_identity_with_pin(g_list, seed_id(1, 0xe0));  // the peer of conversation 1 (direct)
    g_list.backend = open_backend(g_list);
}

void build_big_set() {
    g_big.root = make_root("quorvel-bench-big");
    g_big.seeder = std::make_unique<test::StoreSeeder>(g_big.root / "Quorvel" / "client.sqlite3");
    g_big.account = test::seed_demo_store(*g_big.seeder, 199, 1'000, now_unix_ms() - 3'600'000);
    const Uuid big = seed_id(5000, 0xc0);
    g_big.seeder->direct(big, "Архив", g_big.account.device_id, seed_id(5000, 0xe0),
                         1'600'000'000'000);
    for (int i = 0; i < 100'000; ++i) {
        g_big.seeder->text(big, i % 3 ? seed_id(5000, 0xe0) : g_big.account.device_id,
                           "archived message " + std::to_string(i),
                           1'600'000'000'000 + static_cast<std::int64_t>(i) * 60'000);
    }
    g_big.seeder->commit();
    g_big.backend = open_backend(g_big);
}

// A page of new events spread over the conversations, as one sync cycle stores it.
void store_sync_page() {
    const std::int64_t now = now_unix_ms();
    for (int i = 0; i < kPageEvents; ++i) {
        const std::uint32_t c = (g_page_counter * 7 + static_cast<std::uint32_t>(i) * 13) % 200;
        g_list.seeder->text(seed_id(c + 1, 0xc0), seed_id(c + 1, 0xe0),
                            "new message " + std::to_string(g_page_counter), now + i);
    }
    ++g_page_counter;
    g_list.seeder->commit();
}

void drain_renders() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

int row_of(const ChatBackend& backend, const Uuid& conversation) {
    const auto& rows = backend_state(backend).conversations;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].conversation_id == conversation) return static_cast<int>(i);
    }
    return -1;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median of per-iteration ratios: one iteration disturbed by other work on the machine
// moves it less than it moves the ratio of the sums.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The store reads one rebuild makes (list, count, window, peer), timed alone.
double time_store_reads_of_a_rebuild(const Uuid& selected) {
    const store::ClientStore& store = g_list.seeder->store();
    const auto start = Clock::now();
    auto list = store::load_conversations(store, 200);
    auto count = store::count_conversation_messages(store, selected);
    auto page = store::load_message_window(store, selected, g_list.account.device_id, 50);
    auto peer = store::load_conversation_peer_device(store, selected);
    const double took = seconds_since(start);
    if (!list || !count || !page || !peer) std::exit(1);
    benchmark::DoNotOptimize(list);
    benchmark::DoNotOptimize(page);
    return took;
}

// refresh_views after each stored sync page, and in the same iteration the store reads it
// makes, timed alone. Arg 1 gives the rebuild a session and the E2EE key, so it also
// computes the selected peer's safety code.
void BM_RefreshAfterSyncPage(benchmark::State& state) {
    ChatBackend& backend = *g_list.backend;
    ChatBackendState& s = backend_state_mut(backend);
    const bool with_safety_code = state.range(0) == 1;
    s.access_token.reset();
    s.e2ee_store_key.reset();
    if (with_safety_code) {
        s.access_token = "bench-token";
        s.e2ee_store_key = kKey;
    }
    const Uuid selected = seed_id(1, 0xc0);
    s.selected_conversation = selected;
    std::vector<double> ratios;
    double store_total = 0;
    for (auto _ : state) {
        store_sync_page();
        const double base = time_store_reads_of_a_rebuild(selected);
        const auto start = Clock::now();
        refresh_views(backend);
        const double ours = seconds_since(start);
        state.SetIterationTime(ours);
        ratios.push_back(ours / base);
        store_total += base;
        drain_renders();
    }
    if (with_safety_code && backend.safety_code().isEmpty()) {
        state.SkipWithError("the rebuild computed no safety code");
    }
    state.counters["base_ms"] = store_total * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = median(ratios);
    state.counters["rows"] = static_cast<double>(backend.conversation_count());
}

// Opening the 100,000-message conversation after another one: select_conversation with its
// settings read and the rebuild; in the same iteration the store's read of the page it
// shows, timed alone. Arg: the saved reading position, in rows from the end (0: none).
void BM_OpenBigConversation(benchmark::State& state) {
    ChatBackend& backend = *g_big.backend;
    const Uuid big = seed_id(5000, 0xc0);
    const store::ClientStore& store = g_big.seeder->store();
    const auto rows_back = state.range(0);
    std::string anchor = "end";
    if (rows_back > 0) {
        auto page = store::load_message_page(store, big, g_big.account.device_id,
                                             static_cast<std::uint64_t>(rows_back));
        if (!page || page->empty()) state.SkipWithError("no anchor row");
        anchor = page->front().client_event_id.to_string();
    }
    if (!store::set_client_metadata(store, store::chat_anchor_key(big), anchor)) {
        state.SkipWithError("cannot save the anchor");
    }
    refresh_views(backend);
    std::vector<double> ratios;
    double base_total = 0;
    for (auto _ : state) {
        select_conversation(backend, row_of(backend, big) == 0 ? 1 : 0);  // somewhere else
        drain_renders();
        const std::uint64_t rows = rows_back > 0 ? static_cast<std::uint64_t>(rows_back) + 10 : 50;
        auto base_start = Clock::now();
        auto page = store::load_message_window(store, big, g_big.account.device_id, rows);
        const double base = seconds_since(base_start);
        if (!page) std::exit(1);
        benchmark::DoNotOptimize(page);
        const int row = row_of(backend, big);
        const auto start = Clock::now();
        select_conversation(backend, row);
        const double ours = seconds_since(start);
        state.SetIterationTime(ours);
        ratios.push_back(ours / base);
        base_total += base;
        drain_renders();
    }
    if (backend_state(backend).selected_conversation != big) state.SkipWithError("not opened");
    state.counters["base_ms"] = base_total * 1e3 / static_cast<double>(state.iterations());
    state.counters["ratio"] = median(ratios);
    state.counters["messages"] = static_cast<double>(backend.message_count());
    state.counters["restored_row"] = static_cast<double>(backend.restore_message_index());
}

BENCHMARK(BM_RefreshAfterSyncPage)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_OpenBigConversation)
    ->Arg(0)
    ->Arg(120)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.iterations == 0 || run.error_occurred) continue;
            Line line;
            // With manual time the accumulated real time is the manual one.
            line.mean_ms = run.real_accumulated_time * 1e3 / static_cast<double>(run.iterations);
            line.base_ms = counter(run, "base_ms");
            line.ratio = counter(run, "ratio");
            lines_[run.run_name.function_name + "/" + run.run_name.args] = line;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_table() const {
        std::printf("\n%-50s %8s %8s %7s %7s %8s\n", "operation", "mean ms", "base ms", "ratio",
                    "budget", "/budget");
        print("rebuild after a sync page, 200 conversations", "BM_RefreshAfterSyncPage/0", 16.0);
        print("  the same with the peer's safety code", "BM_RefreshAfterSyncPage/1", 16.0);
        print("open a 100,000-message conversation (50 rows)", "BM_OpenBigConversation/0", 5.0);
        print("  opened at a position 120 rows back (130 rows)", "BM_OpenBigConversation/120", 5.0);
        std::printf(
            "base: the store reads of the same operation, timed alone in each "
            "iteration; ratio: median of ours / base\n");
    }

  private:
    struct Line {
        double mean_ms = 0;
        double base_ms = 0;
        double ratio = 0;
    };
    static double counter(const Run& run, const char* name) {
        const auto found = run.counters.find(name);
        return found == run.counters.end() ? 0.0 : static_cast<double>(found->second);
    }
    void print(const char* label, const std::string& name, double budget_ms) const {
        const auto found = lines_.find(name);
        if (found == lines_.end()) return;
        const Line& l = found->second;
        std::printf("%-50s %8.3f %8.3f %7.2f %4.0f ms %8.2f\n", label, l.mean_ms, l.base_ms,
                    l.ratio, budget_ms, l.mean_ms / budget_ms);
    }
    std::map<std::string, Line> lines_;
};

}  // namespace

int main(int argc, char** argv) {
    // No Secret Service: the backends start without a session, the benchmarks give them one.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-bench-no-bus", 1);
    QCoreApplication app(argc, argv);
    build_list_set();
    build_big_set();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_table();
    g_list.backend.reset();
    g_big.backend.reset();
    QCoreApplication::processEvents();
    std::filesystem::remove_all(g_list.root);
    std::filesystem::remove_all(g_big.root);
    return 0;
}
