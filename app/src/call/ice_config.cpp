#include "call/ice_config.hpp"

#include <utility>

#include "quorvel/json/codec.hpp"
#include "quorvel/records/schema.hpp"

namespace quorvel::call {
namespace {

Error ice_error(std::string_view text) { return Error("ICE config: " + std::string(text)); }

}  // namespace

boost::asio::awaitable<Result<records::IceConfigResponse>> fetch_ice_config(
    std::string base_url, std::string access_token, api::HttpTimeouts timeouts) {
    // A token that cannot travel in a header is refused here, before any request.
    auto session = api::open_server_session(base_url, std::move(access_token));
    if (!session) co_return ice_error(session.error().message());
    auto client = api::HttpClient::create(timeouts);
    if (!client) co_return ice_error(client.error().message());
    auto reply = co_await client->send(
        api::authorized_request(*session, api::HttpMethod::get, kIceConfigPath));
    // The status is judged as soon as the head is in; a body lost afterwards is a failure
    // to read the reply.
    if (!reply.head_received()) co_return ice_error(reply.failure_text);
    if (reply.status >= 400 && reply.status <= 599) {
        co_return ice_error(reply.status_error().message());
    }
    if (!reply.received()) co_return ice_error(reply.failure_text);
    auto config = json::read<records::IceConfigResponse>(reply.body);
    if (!config) co_return ice_error(config.error().message());
    if (config->ice_servers.empty()) co_return Error(std::string(kNoIceServersText));
    co_return std::move(config).value();
}

}  // namespace quorvel::call
