#include "backend/core/settings_writer.hpp"

#include "backend/core/worker.hpp"
#include "quorvel/store/account.hpp"

namespace quorvel::app {

namespace {

// How long closing the window waits for settings still being written: longer than one
// write may wait for the database (its busy time-out is 5 s), short of hanging the exit.
constexpr std::chrono::milliseconds kCloseWait{12'000};

}  // namespace

SettingsWriter::SettingsWriter() : shared_(std::make_shared<Shared>()) {}

SettingsWriter::~SettingsWriter() { (void)wait_idle(kCloseWait); }

void SettingsWriter::write(const std::filesystem::path& store_path, std::string_view key,
                           std::string value) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->pending[{store_path.string(), std::string(key)}] = std::move(value);
        if (shared_->writing) return;  // the running thread takes it on its next round
        shared_->writing = true;
    }
    auto started = spawn_worker([shared = shared_] { drain(shared); });
    if (!started) drain(shared_);
}

void SettingsWriter::drain(const std::shared_ptr<Shared>& shared) {
    for (;;) {
        std::map<std::pair<std::string, std::string>, std::string> batch;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->pending.empty()) {
                shared->writing = false;
                shared->idle.notify_all();
                return;
            }
            batch.swap(shared->pending);
        }
        for (const auto& [where, value] : batch) {
            (void)store::set_client_metadata(store::ClientStore{where.first}, where.second, value);
        }
    }
}

bool SettingsWriter::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    return shared_->idle.wait_for(lock, limit,
                                  [&] { return !shared_->writing && shared_->pending.empty(); });
}

}  // namespace quorvel::app
