#pragma once
// Helpers of the tests that run a real ChatBackend over a real store: a private data
// directory per test (LOCALAPPDATA) with a seeder for its database, running the GUI
// thread's events until something holds, and counting property change signals.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat_backend.hpp"
#include "qt_test_app.hpp"
#include "seed_store.hpp"

namespace quorvel::test {

// Runs the GUI thread's events until `done` holds; false if it did not within `limit` (a
// guard against a hang, not a speed check).
template <class Pred>
bool pump_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the GUI thread's events for a while (lets late results arrive, or not).
inline void pump_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Counts the change signals of every property, or of the named ones.
class ChangeCounter {
  public:
    explicit ChangeCounter(const ChatBackend& backend) {
        const QMetaObject* meta = backend.metaObject();
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            spies_.emplace_back(
                meta->property(i).name(),
                std::make_unique<QSignalSpy>(&backend, meta->property(i).notifySignal()));
        }
    }
    int total() const {
        int sum = 0;
        for (const auto& [name, spy] : spies_) sum += static_cast<int>(spy->count());
        return sum;
    }
    int of(std::string_view property) const {
        for (const auto& [name, spy] : spies_) {
            if (name == property) return static_cast<int>(spy->count());
        }
        ADD_FAILURE() << "no property " << property;
        return -1;
    }

  private:
    std::vector<std::pair<std::string, std::unique_ptr<QSignalSpy>>> spies_;
};

// Each test gets its own LOCALAPPDATA; seed() writes the database the backend will open
// ("Quorvel/client.sqlite3" in it) and open() creates the backend over it.
class BackendOverStore : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* saved = std::getenv("LOCALAPPDATA")) saved_ = saved;
        root_ = make_temp_dir("quorvel-backend");
        setenv("LOCALAPPDATA", root_.c_str(), 1);
    }
    void TearDown() override {
        backend_.reset();
        seeder_.reset();
        // Renders still on their way find the object gone and are dropped.
        QCoreApplication::processEvents();
        if (saved_) setenv("LOCALAPPDATA", saved_->c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path database_path() const { return root_ / "Quorvel" / "client.sqlite3"; }
    StoreSeeder& seed() {
        if (!seeder_) seeder_.emplace(database_path());
        return *seeder_;
    }
    // A new backend over the data directory (the previous one, if any, is destroyed first).
    ChatBackend& open() {
        backend_.reset();
        backend_ = std::make_unique<ChatBackend>();
        return *backend_;
    }
    ChatBackend& backend() { return *backend_; }
    void close() { backend_.reset(); }

    std::filesystem::path root_;

  private:
    std::optional<std::string> saved_;
    std::optional<StoreSeeder> seeder_;
    std::unique_ptr<ChatBackend> backend_;
};

}  // namespace quorvel::test
