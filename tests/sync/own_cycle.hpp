#pragma once
// One cycle of a device's own sync loop against the loopback test server, with the normal
// services: the first one creates the identity, founds the account's chain, pins it and
// publishes the keys. For tests whose peers run beside the device under test.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/sync/services.hpp"
#include "quorvel/sync/sync_loop.hpp"
#include "status_lines.hpp"
#include "sync_fixture.hpp"

namespace quorvel::sync::testing {

// The status lines of one cycle of the device's loop, its window hidden.
inline std::vector<std::string> own_sync_cycle(const Device& device) {
    sync::SyncInputs in;
    in.access_token = device.token;
    in.store_path = device.store.path.string();
    in.base_url = device.base_url;
    in.device_id = device.device_id;
    in.e2ee_store_key = device.key;
    in.app_visible = std::make_shared<std::atomic<bool>>(false);
    sync::SyncOptions options;
    options.sync_timeouts = kTestTimeouts;
    options.core_timeouts = kTestTimeouts;
    options.start_realtime = false;
    options.load_session = []() -> Result<api::StoredSession> { return Error("none"); };
    StatusLines sink;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, sync::run_sync_loop(in, sink, sync::default_sync_services(), options),
                          [&io](std::exception_ptr e) {
                              io.stop();
                              if (e) std::rethrow_exception(e);
                          });
    io.run();
    return sink.lines;
}

}  // namespace quorvel::sync::testing
