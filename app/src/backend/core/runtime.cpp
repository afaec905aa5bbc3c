#include "backend/core/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

namespace quorvel::app {

namespace {

void close_blocking_pool(ClientRuntime::Parts& parts) {
    parts.blocking_open.reset();
    for (std::thread& t : parts.blocking_threads) t.join();
    parts.blocking_threads.clear();
}

}  // namespace

ClientRuntime::Parts::Parts() : io(1), blocking(static_cast<int>(kBlockingThreads)) {
    // Bring up the I/O and timer machinery now, so a runtime that cannot have it fails
    // here and not in the middle of a task.
    boost::asio::steady_timer probe(io);

    blocking_open.emplace(blocking.get_executor());
    blocking_threads.reserve(kBlockingThreads);
    try {
        for (std::size_t i = 0; i < kBlockingThreads; ++i) {
            blocking_threads.emplace_back([this] { blocking.run(); });
        }
    } catch (...) {
        // Threads already started would otherwise wait for work forever.
        close_blocking_pool(*this);
        throw;
    }
}

ClientRuntime::Parts::~Parts() { close_blocking_pool(*this); }

ClientRuntime::ClientRuntime(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
ClientRuntime::ClientRuntime(ClientRuntime&&) noexcept = default;
ClientRuntime& ClientRuntime::operator=(ClientRuntime&&) noexcept = default;
ClientRuntime::~ClientRuntime() = default;

Result<ClientRuntime> build_client_runtime() {
    try {
        return ClientRuntime(std::make_unique<ClientRuntime::Parts>());
    } catch (const std::exception&) {
        return make_error(std::string(kRuntimeFailedText));
    }
}

}  // namespace quorvel::app
