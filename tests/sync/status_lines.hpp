#pragma once
// A sync sink that keeps the loop's status lines and names the failures that set none; the
// loop ends after its first cycle. Free of the test framework, so the device programs the
// multi-process tests start can use it too.

#include <string>
#include <utility>
#include <vector>

#include "quorvel/sync/sync_loop.hpp"

namespace quorvel::sync::testing {

class StatusLines final : public sync::SyncSink {
  public:
    bool apply_sync_progress(bool, std::string status) override {
        lines.push_back(std::move(status));
        return false;
    }
    void apply_e2ee_ready() override {}
    void apply_e2ee_failure() override { lines.push_back("e2ee failure"); }
    void apply_trust_unavailable() override { lines.push_back("trust unavailable"); }
    void apply_refreshed_session(std::string) override {}
    void apply_sync_status(std::string status) override { lines.push_back(std::move(status)); }
    void apply_session_token(std::string) override {}
    void notify(std::string, std::string, bool) override {}
    void play_sound(std::string) override {}
    std::vector<std::string> lines;
};

}  // namespace quorvel::sync::testing
