// The status and cancellation of a device link this device issued, against the loopback
// server's issued links: each kind of answer and the text it fails with.

#include "quorvel/multi_device/link_status.hpp"
#include "trust_test_support.hpp"

namespace quorvel::testing {
namespace {

// Links are made over the server's control channel, then read or cancelled as the owning device,
// and the server's record of requests shows what the client sent.
class LinkStatusTest : public TrustServerTest {
  protected:
    // The device id is written into args last, so a device_id passed by the caller would be
    // replaced; other members, such as state or target_name, go to the server as given. The
    // returned id is text, ready for path() and the two calls below.
    std::string issue(const TestDevice& device, bj::object args = {}) {
        args["device_id"] = device.device_id.to_string();
        return str(server().control("issued_link_create", args).at("link_id"));
    }
    // The parsed id is dereferenced without a check, so id must be valid UUID text; the ids
    // issue() returns meet this.
    Result<records::DeviceLinkSummary> status_of(const TestDevice& device, const std::string& id) {
        return run_async(multi_device::fetch_device_link(context(device), *Uuid::parse(id)));
    }
    Status cancel(const TestDevice& device, const std::string& id) {
        return run_async(multi_device::cancel_device_link(context(device), *Uuid::parse(id)));
    }
    static std::string path(const std::string& id) { return "/v2/device-links/" + id; }
};

TEST_F(LinkStatusTest, StatusReadsTheSummaryInBothTimeForms) {
    TestDevice device = new_device();
    // The non-ASCII name also shows that UTF-8 text comes back from the server unchanged.
    const std::string ms = issue(device, {{"state", "key_setup"}, {"target_name", "Планшет"}});
    auto summary = status_of(device, ms);
    ASSERT_TRUE(summary.ok()) << summary.error().full();
    EXPECT_EQ(summary->link_id.to_string(), ms);
    EXPECT_EQ(summary->state, records::LinkState::key_setup);
    EXPECT_EQ(summary->target_name, "Планшет");
    EXPECT_GT(summary->expires_at_ms, 0);

    // This link has its expiry as text under expires_at, and the client must still arrive at a
    // positive millisecond value. The server's view of the link is read as well, to prove that the
    // text form was really in play.
    const std::string text = issue(device, {{"state", "claimed"}, {"expires_as_text", true}});
    auto as_text = status_of(device, text);
    ASSERT_TRUE(as_text.ok()) << as_text.error().full();
    EXPECT_EQ(as_text->state, records::LinkState::claimed);
    const auto view = server().control("issued_link_view", {{"link_id", text}});
    EXPECT_TRUE(view.at("link").as_object().contains("expires_at"));
    EXPECT_GT(as_text->expires_at_ms, 0);

    // Requests are looked up by path, so the read of the second link is not counted here and
    // exactly one is expected.
    const auto sent = server().requests(path(ms));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(str(sent[0].at("method")), "GET");
    EXPECT_EQ(str(sent[0].at("authorization")), "Bearer " + device.access_token);
}

TEST_F(LinkStatusTest, StatusFailuresHaveTheirTexts) {
    TestDevice device = new_device();
    struct Case {
        const char* name;
        bj::object rule;  // injected for the link's path
        const char* text;
    } cases[] = {
        {"no answer", {{"drop", true}}, "fetch device link"},
        {"refused", {{"status", 404}, {"body", "{}"}}, "device link status rejected"},
        {"server error", {{"status", 599}, {"body", "{}"}}, "device link status rejected"},
        {"redirect without a summary",
         {{"status", 302}, {"body", ""}},
         "decode device link status"},
        {"state outside the list",
         {{"status", 200},
          {"body", "{\"link_id\":\"LINK\",\"state\":\"done\",\"expires_at_ms\":1}"}},
         "decode device link status"},
        {"body cut off", {{"cut_body", true}}, "decode device link status"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = issue(device);
        bj::object rule = c.rule;
        rule["path"] = path(id);
        // The link id is known only after issue(), so the table writes LINK in its place. With the
        // real id filled in, "done" is the value that makes decoding fail, and not a malformed id.
        if (rule.contains("body")) {
            std::string body = str(rule.at("body"));
            if (auto at = body.find("LINK"); at != std::string::npos) body.replace(at, 4, id);
            rule["body"] = body;
        }
        inject(rule);
        auto summary = status_of(device, id);
        ASSERT_FALSE(summary.ok());
        EXPECT_EQ(summary.error().message(), c.text) << summary.error().full();
    }
    // Another device's link is not found.
    TestDevice other = new_device();
    // No rule is injected here: the server itself refuses the read, and the client reports it with
    // the same text as the injected 404.
    auto foreign = status_of(other, issue(device));
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().message(), "device link status rejected");
}

TEST_F(LinkStatusTest, CancellationSucceedsOnAnyTwoHundredAndReadsNoBody) {
    TestDevice device = new_device();
    // This link stays cancelled for the rest of the test, and the 409 case in the table below
    // depends on that.
    const std::string id = issue(device);
    ASSERT_TRUE(cancel(device, id).ok());
    EXPECT_EQ(str(server().control("issued_link_view", {{"link_id", id}}).at("link").at("state")),
              "cancelled");
    const auto sent = server().requests(path(id));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(str(sent[0].at("method")), "DELETE");
    EXPECT_EQ(str(sent[0].at("authorization")), "Bearer " + device.access_token);
    // The cancellation is carried by the method and the path alone, so the request has no body.
    EXPECT_EQ(sent[0].at("body_size").as_int64(), 0);

    struct Case {
        const char* name;
        bj::object rule;
        const char* text;  // null: success
    } cases[] = {
        {"200 with a body that is no record", {{"status", 200}, {"body", "not json"}}, nullptr},
        {"body cut off after a 200 head", {{"cut_body", true}}, nullptr},
        {"already ended (409)", {}, "device link cancellation rejected"},
        {"redirect", {{"status", 301}, {"body", ""}}, "device link cancellation rejected"},
        {"no answer", {{"drop", true}}, "cancel device link"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty rule marks the 409 case: it cancels id a second time, which the server refuses
        // by itself because the link has already ended. The other cases take a fresh link, so that
        // their result comes from the injected rule and not from an earlier cancellation.
        const std::string link = c.rule.empty() ? id : issue(device);
        if (!c.rule.empty()) {
            bj::object rule = c.rule;
            rule["path"] = path(link);
            // Naming the method ties the rule to the cancellation request on this path.
            rule["method"] = "DELETE";
            inject(rule);
        }
        Status result = cancel(device, link);
        if (c.text == nullptr) {
            EXPECT_TRUE(result.ok()) << result.error().full();
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message(), c.text) << result.error().full();
        }
    }
}

}  // namespace
}  // namespace quorvel::testing
