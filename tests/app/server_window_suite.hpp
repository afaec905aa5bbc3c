#pragma once
// Backends over devices of the loopback test server: each test gets its own data directory
// and the server's address, devices that founded their accounts' trust chains and published
// their keys, and ChatBackend objects over their stores that the test drives directly.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "backend/core/properties.hpp"
#include "backend/core/qt_text.hpp"
#include "backend/core/state.hpp"
#include "backend/reading/views.hpp"
#include "backend_test_support.hpp"
#include "chat_backend.hpp"
#include "own_cycle.hpp"
#include "server_suite.hpp"
#include "sync_fixture.hpp"

namespace quorvel::testing {

class ServerWindowSuite : public SharedServerSuite {
  protected:
    void SetUp() override {
        data_dir_ = sync::testing::make_temp_dir();
        setenv("LOCALAPPDATA", data_dir_.c_str(), 1);
        ASSERT_EQ(setenv("QUORVEL_SERVER_URL", server().base_url().c_str(), 1), 0);
        server().control("clear_injections");
    }
    void TearDown() override {
        windows_.clear();
        QCoreApplication::processEvents();
        server().control("clear_injections");
        std::error_code ignored;
        std::filesystem::remove_all(data_dir_, ignored);
    }

    // A first device as a finished start leaves it: trust founded and keys published.
    std::unique_ptr<sync::testing::Device> ready_device(const std::string& name) {
        auto device = sync::testing::make_device(server(), name, false);
        const auto statuses = sync::testing::own_sync_cycle(*device);
        EXPECT_EQ(statuses, (std::vector<std::string>{"E2EE-синхронизация активна"})) << name;
        return device;
    }

    // A window over the device's store with its session and key.
    ChatBackend& window_of(const sync::testing::Device& device) {
        windows_.push_back(std::make_unique<ChatBackend>());
        ChatBackend& window = *windows_.back();
        app::ChatBackendState& state = app::backend_state_mut(window);
        state.store_path = device.store.path;
        state.access_token = device.token;
        state.e2ee_store_key = device.key;
        app::set_device_id(window, app::qstring_from_utf8(device.device_id.to_string()));
        app::refresh_views(window);
        return window;
    }

    static bool wait_status(ChatBackend& window, std::string_view text) {
        const QString expected = app::qstring_from_utf8(text);
        const bool seen = test::pump_until([&] { return window.status() == expected; });
        EXPECT_TRUE(seen) << "status: " << window.status().toStdString() << "\nwanted: " << text;
        return seen;
    }

    std::filesystem::path data_dir_;
    std::vector<std::unique_ptr<ChatBackend>> windows_;
};

}  // namespace quorvel::testing
