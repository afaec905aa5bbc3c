/*
 * Reads or cancels one device link over HTTP. The two coroutines work independently but share the
 * link path and authorize with the context's session; each takes its context by value, so it lives
 * in the coroutine frame across the send. Both test for a missing reply head before they look at
 * the status, and give each failure its own context text.
 */
#include "quorvel/multi_device/link_status.hpp"

#include <string>
#include <utility>

#include "quorvel/api/client.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/schema.hpp"

namespace quorvel::multi_device {

namespace asio = boost::asio;

namespace {

std::string link_path(const Uuid& link_id) { return "/v2/device-links/" + link_id.to_string(); }

}  // namespace

asio::awaitable<Result<records::DeviceLinkSummary>> fetch_device_link(MultiDeviceContext context,
                                                                      Uuid link_id) {
    api::HttpReply reply = co_await context.http.send(
        api::authorized_request(context.session, api::HttpMethod::get, link_path(link_id)));
    if (!reply.head_received()) {
        co_return reply.transport_error().context("fetch device link");
    }
    // A status below 400 is not refused here: a 302, for instance, goes on and must then parse as
    // a summary.
    if (reply.status >= 400 && reply.status <= 599) {
        co_return reply.status_error().context("device link status rejected");
    }
    // A body cut off after the head cannot be read as a summary.
    if (reply.body_lost()) co_return reply.transport_error().context("decode device link status");
    auto summary = json::read<records::DeviceLinkSummary>(reply.body);
    if (!summary) co_return std::move(summary).error().context("decode device link status");
    co_return std::move(*summary);
}

asio::awaitable<Status> cancel_device_link(MultiDeviceContext context, Uuid link_id) {
    api::HttpReply reply = co_await context.http.send(
        api::authorized_request(context.session, api::HttpMethod::del, link_path(link_id)));
    if (!reply.head_received()) {
        co_return reply.transport_error().context("cancel device link");
    }
    // Stricter than the fetch: a 302 is an error here.
    if (reply.status < 200 || reply.status > 299) {
        co_return reply.status_error().context("device link cancellation rejected");
    }
    // The body is not looked at, so one lost after a 2xx head still counts as a cancellation.
    co_return Status{};
}

}  // namespace quorvel::multi_device
