// Reading a sync page of 250 events with the record reader, against
// boost::json::parse of the same bytes into a DOM, measured in the same run.
// Prints the ratio reader / DOM parse.

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <cstdio>
#include <map>
#include <string>

#include "quorvel/base/base64.hpp"
#include "quorvel/base/uuid.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/sync.hpp"

namespace {

// Writes the page as raw JSON text, so both benchmarks start from identical bytes and neither
// one's writer is involved. The fields that vary keep a constant width: event_order runs from
// 100000 to 100249 and the fraction of created_at from 100 to 349.
std::string make_page() {
    std::string page = R"({"events":[)";
    std::vector<std::uint8_t> envelope(560);
    for (std::size_t i = 0; i < envelope.size(); ++i)
        envelope[i] = static_cast<std::uint8_t>(i * 31 + 7);
    for (int i = 0; i < 250; ++i) {
        if (i) page += ",";
        // Only the first envelope byte changes between events. 250 values fit in one byte, so no
        // two ciphertexts are equal.
        envelope[0] = static_cast<std::uint8_t>(i);
        page += R"({"event_order":)" + std::to_string(100000 + i) + R"(,"conversation_id":")" +
                quorvel::Uuid::new_v4().to_string() + R"(","sender_device_id":")" +
                quorvel::Uuid::new_v4().to_string() + R"(","client_event_id":")" +
                quorvel::Uuid::new_v4().to_string() +
                R"(","event_kind":"message.olm.v1","created_at":"2026-12-16T10:11:12.)" +
                std::to_string(100 + i) + R"(Z","ciphertext":")" +
                quorvel::encode_base64url(envelope) + R"("})";
    }
    page += R"(],"next_cursor":"cursor-0000000000000000000000000000","has_more":true})";
    return page;
}

const std::string& page() {
    // Built on the first call and then kept. The UUIDs are new in each process, but within a run
    // both benchmarks read the same string.
    static const std::string p = make_page();
    return p;
}

void BM_RecordReader(benchmark::State& state) {
    for (auto _ : state) {
        auto r = quorvel::json::read<quorvel::records::SyncV2Response>(page());
        // The ok() test comes first because the event count can only be read from a successful
        // result.
        if (!r.ok() || r->events.size() != 250) state.SkipWithError("page did not read");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page().size()));
}

void BM_BoostDomParse(benchmark::State& state) {
    for (auto _ : state) {
        auto v = boost::json::parse(page());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page().size()));
}

BENCHMARK(BM_RecordReader);
BENCHMARK(BM_BoostDomParse);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Runs without iterations carry no time and are left out. A later run of the same name
            // replaces the earlier one.
            if (run.iterations > 0) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double ratio() const {
        auto a = times_.find("BM_RecordReader");
        auto b = times_.find("BM_BoostDomParse");
        // 0 means that no ratio could be formed, for example when a filter left out one of the two
        // benchmarks.
        if (a == times_.end() || b == times_.end() || b->second <= 0) return 0;
        // Both times are per iteration and in the same default unit, so the unit cancels: 3000 ns
        // against 2000 ns gives 1.5.
        return a->second / b->second;
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The budget is only printed beside the ratio; the exit code does not depend on it.
    std::printf(
        "sync page of 250 events, %zu bytes: record reader / boost::json::parse = %.3f (budget "
        "1.5)\n",
        page().size(), reporter.ratio());
    benchmark::Shutdown();
    return 0;
}
