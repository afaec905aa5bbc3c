#pragma once
// The writer of the window's settings: saves each value to the store's settings table on a
// thread of its own, so that a click, or a slider dragged through many values, never waits
// for SQLite on the GUI thread. Writes of one key keep their order; only the newest value
// still waiting is written. A failed write is dropped. The backend state owns one.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::app {

class SettingsWriter {
  public:
    SettingsWriter();
    // Waits, for a bounded time, until the writes already handed over are done, so that a
    // setting changed just before the window closes is still there at the next start.
    ~SettingsWriter();
    SettingsWriter(const SettingsWriter&) = delete;
    SettingsWriter& operator=(const SettingsWriter&) = delete;

    // Queues `value` for `key` in the store at `store_path`, replacing a value of the same
    // key that is still waiting, and starts the writing thread when none runs. When no
    // thread can be started the value is written on the calling thread instead.
    void write(const std::filesystem::path& store_path, std::string_view key, std::string value);

    // Waits until every write handed over so far has been tried; false if `limit` passed.
    bool wait_idle(std::chrono::milliseconds limit);

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable idle;
        // (store path, key) -> newest value not yet written.
        std::map<std::pair<std::string, std::string>, std::string> pending;
        bool writing = false;
    };
    static void drain(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
};

}  // namespace quorvel::app
