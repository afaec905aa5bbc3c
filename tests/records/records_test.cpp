// Every wire record: round trips to exact bytes, the array form, defaults,
// second keys, and the records with rules of their own.

#include <gtest/gtest.h>

#include <string>

#include "quorvel/base/base64.hpp"
#include "quorvel/json/codec.hpp"
#include "quorvel/records/call.hpp"
#include "quorvel/records/content.hpp"
#include "quorvel/records/session.hpp"
#include "quorvel/records/sync.hpp"
#include "quorvel/records/trust.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace {

// Four ids that differ in their last digit alone, so a test that gives each field its own id fails
// when two fields are swapped.
const std::string A = "00000000-0000-0000-0000-00000000000a";
const std::string B = "00000000-0000-0000-0000-00000000000b";
const std::string C = "00000000-0000-0000-0000-00000000000c";
const std::string D = "00000000-0000-0000-0000-00000000000d";

// Puts quotes around the text and escapes nothing, so it suits ids but not text that holds a quote
// or a backslash.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// Reads the canonical text, writes it back and expects the same bytes.
template <class T>
T round_trip(const std::string& canonical) {
    // The input has to be in the writer's own form already: its key order, its spacing, and null
    // written out for an unset member. Text that is merely valid JSON could read well and still
    // fail the comparison.
    auto r = json::read<T>(canonical);
    EXPECT_TRUE(r.ok()) << canonical << ": " << (r.ok() ? "" : r.error().message());
    // Dereferencing needs a good result, and ASSERT_TRUE cannot stop a function that returns a
    // value, so a failed read returns an empty record and the test goes on to its next one.
    if (!r.ok()) return T{};
    EXPECT_EQ(json::write(*r), canonical);
    return *r;
}

// Returns the whole message, position included. A text that reads without error gives "<read>",
// which then shows up in the failed comparison instead of an empty string.
template <class T>
std::string read_error(std::string_view text) {
    auto r = json::read<T>(text);
    return r.ok() ? "<read>" : r.error().message();
}

// Compares just the beginning of the message, so a case need not count the line and column that
// follow it. rfind with start 0 can match at index 0 alone: it gives 0 when the message starts
// with the prefix and npos otherwise, even if the prefix occurs later.
template <class T>
void expect_prefix(std::string_view text, std::string_view prefix) {
    const std::string e = read_error<T>(text);
    EXPECT_EQ(e.rfind(prefix, 0), 0u) << text << " -> " << e;
}

}  // namespace

TEST(Records, RoundTripsToExactBytes) {
    // The fraction .250 must keep its final zero, while the whole-second time in the conversation
    // further down must come back with no fraction.
    round_trip<SyncV2Event>(
        R"({"event_order":7,"conversation_id":)" + q(A) + R"(,"sender_device_id":)" + q(B) +
        R"(,"client_event_id":)" + q(C) +
        R"(,"event_kind":"message.olm.v1","created_at":"2024-01-01T00:00:00.250Z","ciphertext":"eyJ9"})");
    round_trip<SyncV2Response>(R"({"events":[],"next_cursor":"c1","has_more":false})");
    // 18446744073709551615 is 2^64 - 1, the top of an unsigned 64-bit integer. A reader that went
    // through a double or a signed type would not give the same digits back.
    round_trip<RecoverCursorResponse>(
        R"({"cursor":"c","acknowledged_event_order":18446744073709551615})");
    round_trip<V2OutboxPayload>(
        R"({"rosters":[{"account_id":)" + q(A) +
        R"(,"sequence":3,"head_hash":"h","revocation_epoch":0}],"envelopes":[{"recipient_device_id":)" +
        q(B) + R"(,"ciphertext":"e30"}]})");
    round_trip<SendV2EventResponse>(R"({"event_order":9,"duplicate":true,"rosters":[]})");
    // Here ciphertext is a list of byte values, 123 and 125 for "{}", while the envelope in
    // V2OutboxPayload carries the same two bytes as the base64 text "e30".
    round_trip<GroupOlmEnvelope>(
        R"({"version":1,"conversation_id":)" + q(A) + R"(,"client_event_id":)" + q(B) +
        R"(,"entries":[{"recipient_device_id":)" + q(C) + R"(,"ciphertext":[123,125]}]})");
    round_trip<ActivateResponse>(R"({"user_id":)" + q(A) + R"(,"device_id":)" + q(B) +
                                 R"(,"access_token":"t"})");
    round_trip<RefreshedSession>(
        R"({"access_token":"a","refresh_token":"r","access_expires_at":"x","refresh_expires_at":"y"})");
    round_trip<CreateConversationResponse>(R"({"conversation":{"id":)" + q(A) +
                                           R"(,"kind":"group","member_device_ids":[)" + q(B) + "," +
                                           q(C) + R"(],"created_at":"2024-01-01T00:00:00Z"}})");
    round_trip<UploadBlobResponse>(R"({"blob_id":)" + q(A) + R"(,"ciphertext_size":42})");
    round_trip<DeliveryRoster>(
        R"({"conversation_id":)" + q(A) + R"(,"accounts":[{"account_id":)" + q(B) +
        R"(,"boundary":{"sequence":1,"head_hash":"hh","revocation_epoch":0},"devices":[{"device_id":)" +
        q(C) + R"(,"key_bundle":"kb"}]}]})");
    // The unset last_seen_at_ms must be written as null; leaving the member out would change the
    // bytes.
    round_trip<DevicesResponse>(
        R"({"account_id":)" + q(A) + R"(,"current_device_id":)" + q(B) +
        R"(,"trust":{"sequence":2,"head_hash":"h","revocation_epoch":1},"devices":[{"device_id":)" +
        q(B) +
        R"(,"name":"Laptop","platform":"linux","state":"security_blocked","added_at_ms":5,"last_seen_at_ms":null,"current":true}]})");
    round_trip<Response>(R"({"account_id":)" + q(A) +
                         R"(,"trust":{"sequence":1,"head_hash":"h","revocation_epoch":0}})");
    round_trip<TrustResponse>(
        R"({"account_id":)" + q(A) +
        R"(,"sequence":1,"head_hash":"h","revocation_epoch":0,"transitions":[{"signed_bytes":"s","signature":"g"}]})");
    round_trip<NoiseRelayResponse>(
        R"({"protocol_version":1,"capability_hash":"c","origin_hash":"o","expires_at":"2024-01-01T00:00:00Z","peer_frames":[{"sender_role":"issuer","frame_sequence":65535,"frame":"AA"}]})");
    // The two times are signed: -1 has to survive, and 9223372036854775807 is the largest signed
    // 64-bit value.
    round_trip<CallOfferContent>(
        R"({"version":1,"call_id":)" + q(A) + R"(,"conversation_id":)" + q(B) +
        R"(,"key":"k","issued_at_ms":-1,"expires_at_ms":9223372036854775807})");
    round_trip<AttachmentContent>(
        R"({"version":1,"blob_id":)" + q(A) + R"(,"conversation_id":)" + q(B) +
        R"(,"client_event_id":)" + q(C) +
        R"(,"file_name":"отчёт \"q\".pdf","mime":"application/pdf","plaintext_size":1,"ciphertext_size":2,"ciphertext_sha256":"ab","key":"k","nonce":"n"})");
    round_trip<IceConfigResponse>(
        R"({"ice_servers":[{"urls":["stun:s"],"username":null,"credential":null},{"urls":["turn:t","turns:t"],"username":"u","credential":"p"}],"ttl_seconds":600})");
    round_trip<RtcSignalEnvelope>(R"({"type":"webrtc","version":1,"call_id":)" + q(A) +
                                  R"(,"conversation_id":)" + q(B) + R"(,"sender_device_id":)" +
                                  q(C) + R"(,"target_device_id":)" + q(D) +
                                  R"(,"payload":{"kind":"opaque","ciphertext":"AA=="}})");
}

// A record may also come as an array of its values in field order. Here the seven elements are
// order, conversation, sender, client event, kind, time and ciphertext, and the array stands
// inside a page that is itself an object.
TEST(Records, SyncEventArrayFormAndEmptyPage) {
    auto page = json::read<SyncV2Response>(
        R"({"events":[[1,)" + q(A) + "," + q(B) + "," + q(C) +
        R"(,"message.olm.group.v1","2024-01-01T00:00:00Z","e30"]],"next_cursor":"n","has_more":true})");
    // Has to stop the test on failure, since the next lines dereference the page and index its
    // events.
    ASSERT_TRUE(page.ok()) << page.error().message();
    ASSERT_EQ(page->events.size(), 1u);
    EXPECT_EQ(page->events[0].event_kind, kEventKindOlmGroup);
    // 2024-01-01 is 19723 days after the epoch, and 19723 * 86400 * 1000 = 1704067200000.
    EXPECT_EQ(page->events[0].created_at.unix_ms(), 1704067200000);
    auto empty = json::read<SyncV2Response>(R"({"events":[],"next_cursor":"n","has_more":false})");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->events.empty());
}

// The same payload has two written forms. The request writer sorts keys by name at every level
// shown here, so ciphertext comes before recipient_device_id and head_hash before sequence;
// json::write keeps the field order of the record. Using one in place of the other changes the
// bytes that are sent.
TEST(Records, SendRequestBodiesUseAscendingKeys) {
    V2OutboxPayload payload;
    payload.rosters.push_back(V2EventRoster{*Uuid::parse(A), 3, "hh", 1});
    payload.envelopes.push_back(V2EventEnvelope{*Uuid::parse(B), "ct"});
    // The client event id is the first argument and the conversation id the second. Both have the
    // same type, so a swap would compile; the distinct ids C and D catch it. The event kind is not
    // passed in: the writer supplies it.
    EXPECT_EQ(write_send_v2_event_request(*Uuid::parse(C), *Uuid::parse(D), payload),
              R"({"client_event_id":)" + q(C) + R"(,"conversation_id":)" + q(D) +
                  R"(,"envelopes":[{"ciphertext":"ct","recipient_device_id":)" + q(B) +
                  R"(}],"event_kind":"message.olm.v1","rosters":[{"account_id":)" + q(A) +
                  R"(,"head_hash":"hh","revocation_epoch":1,"sequence":3}]})");
    EXPECT_EQ(
        json::write(payload),
        R"({"rosters":[{"account_id":)" + q(A) +
            R"(,"sequence":3,"head_hash":"hh","revocation_epoch":1}],"envelopes":[{"recipient_device_id":)" +
            q(B) + R"(,"ciphertext":"ct"}]})");
    EXPECT_EQ(write_sync_ack_request("cur"), R"({"cursor":"cur"})");
    EXPECT_EQ(write_recover_cursor_request(), "{}");
    // The token is r"t, with a bare quote in it, so this checks that the request writer escapes
    // its text.
    EXPECT_EQ(write_session_refresh_request("r\"t"), R"({"refresh_token":"r\"t"})");
}

// A list that is absent is an error and does not count as empty. The absence is known once the
// object closes, so the column is that of the closing brace, the 35th character.
TEST(Records, SendResponseNeedsRosters) {
    EXPECT_EQ(read_error<SendV2EventResponse>(R"({"event_order":1,"duplicate":false})"),
              "missing field `rosters` at line 1 column 35");
}

// Base64 text is refused here although V2EventEnvelope takes it: a group entry holds its bytes as
// a JSON array of numbers.
TEST(Records, GroupEntryCiphertextMustBeBytes) {
    expect_prefix<GroupOlmEntry>(R"({"recipient_device_id":)" + q(A) + R"(,"ciphertext":"e30"})",
                                 "invalid type: string \"e30\", expected a sequence");
}

// Missing members take defaults: an empty refresh token and no expiry times. The three texts leave
// them out of an object, cut the array short after two elements, and give an explicit null; they
// must all yield the same session.
TEST(Records, StoredSessionDefaultsAndBareToken) {
    const StoredSession want{1, "tok", "", std::nullopt, std::nullopt};
    for (const char* text : {R"({"version":1,"access_token":"tok"})", R"([1,"tok"])",
                             R"({"version":1,"access_token":"tok","access_expires_at":null})"}) {
        auto s = json::read<StoredSession>(text);
        ASSERT_TRUE(s.ok()) << text << ": " << s.error().message();
        EXPECT_EQ(*s, want) << text;
        EXPECT_EQ(read_stored_session_entry(text), want);
    }
    // Defaults are written out in full, so a short entry grows to all five members once it is
    // stored again.
    EXPECT_EQ(
        json::write(want),
        R"({"version":1,"access_token":"tok","refresh_token":"","access_expires_at":null,"refresh_expires_at":null})");
    // After activation there is just an access token, which gives the same session as the short
    // entries above.
    EXPECT_EQ(json::write(stored_session_after_activation("tok")), json::write(want));
    const auto refreshed = stored_session_after_refresh(RefreshedSession{"a", "r", "x", "y"});
    EXPECT_EQ(
        json::write(refreshed),
        R"({"version":1,"access_token":"a","refresh_token":"r","access_expires_at":"x","refresh_expires_at":"y"})");
    EXPECT_EQ(read_stored_session_entry(json::write(refreshed)), refreshed);
    // Text that is not JSON is taken as a bare access token and not refused. The version is then
    // 0, which sets it apart from the version 1 sessions built above.
    const auto bare = read_stored_session_entry("abc");
    EXPECT_EQ(bare, (StoredSession{0, "abc", "", std::nullopt, std::nullopt}));
    // The fallback also covers well-formed JSON that does not read as a session. Version 300 is
    // not accepted, so the entire text, braces included, becomes the access token.
    EXPECT_EQ(read_stored_session_entry(R"({"version":300,"access_token":"t"})").access_token,
              R"({"version":300,"access_token":"t"})");
}

TEST(Records, ActivationRequest) {
    const ActivateRequest req = make_activate_request("inv", "Имя");
    // Stops here if the size is wrong, as the checks below use iterators up to 32 and index 6.
    ASSERT_EQ(req.device_public_key.size(), 32u);
    EXPECT_TRUE(std::equal(req.device_public_key.begin(), req.device_public_key.begin() + 16,
                           req.device_public_key.begin() + 16));
    // The key is one block of 16 bytes written twice. The high half of byte 6 is where a UUID
    // keeps its version, so 0x4a >> 4 = 4 marks a version 4 UUID.
    EXPECT_EQ(req.device_public_key[6] >> 4, 4);
    // The key is made anew on each call, so two requests must differ in it.
    EXPECT_NE(make_activate_request("inv", "x").device_public_key, req.device_public_key);
    const std::string text = json::write(req);
    // The key bytes change from run to run, so the text can be compared only up to where their
    // list opens; the read below covers the rest.
    EXPECT_EQ(text.rfind(R"({"invite_token":"inv","display_name":"Имя","device_public_key":[)", 0),
              0u)
        << text;
    EXPECT_EQ(*json::read<ActivateRequest>(text), req);
}

TEST(Records, ConversationRequestAndUpload) {
    CreateConversationRequest req{ConversationKind::group, {*Uuid::parse(A)}};
    EXPECT_EQ(json::write(req), R"({"kind":"group","member_device_ids":[)" + q(A) + "]}");
    const std::vector<std::uint8_t> one = {0x41};
    const auto upload = make_upload_blob_request(*Uuid::parse(A), one);
    // 0x41 is 01000001. Its six-bit groups are 010000 and 01 filled up to 010000, both 16 or Q,
    // and two padding signs complete the four characters.
    EXPECT_EQ(upload.ciphertext, "QQ==");
    EXPECT_EQ(json::write(upload), R"({"conversation_id":)" + q(A) + R"(,"ciphertext":"QQ=="})");
    expect_prefix<Conversation>(
        R"({"id":)" + q(A) +
            R"(,"kind":"channel","member_device_ids":[],"created_at":"2024-01-01T00:00:00Z"})",
        "unknown variant `channel`, expected `direct` or `group`");
    expect_prefix<Conversation>(
        R"({"id":)" + q(A) + R"(,"kind":"direct","member_device_ids":[],"created_at":"yesterday"})",
        "input contains invalid characters at line 1");
    // An empty array is a valid start of the array form, so the complaint is about its length and
    // not its type. Column 2 is the closing bracket.
    EXPECT_EQ(read_error<CreateConversationResponse>("[]"),
              "invalid length 0, expected struct CreateConversationResponse with 1 element at line "
              "1 column 2");
}

TEST(Records, AccountDeviceSecondKeysAndTimestamps) {
    // Ends after a comma with the object still open: each tail below adds the time members and the
    // closing brace.
    const std::string head =
        R"({"device_id":)" + q(A) + R"(,"name":"n","platform":"p","state":"pending_key_setup",)";
    // created_at is a second key for added_at_ms. The text has a space in place of the T, and
    // 03:00 at offset +03:00 is midnight UTC, hence 1704067200000.
    auto d = json::read<AccountDevice>(head + R"("created_at":"2024-01-01 03:00:00+03:00"})");
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->added_at_ms, 1704067200000);
    EXPECT_FALSE(d->last_seen_at_ms.has_value());
    EXPECT_FALSE(d->current);
    // Writing does not repeat what was read: the state pending_key_setup comes out as incomplete,
    // and the time moves to added_at_ms as a number. A read and write cycle therefore keeps the
    // meaning but not the bytes.
    EXPECT_EQ(
        json::write(*d),
        R"({"device_id":)" + q(A) +
            R"(,"name":"n","platform":"p","state":"incomplete","added_at_ms":1704067200000,"last_seen_at_ms":null,"current":false})");

    // A tail that completes the head, and the two times expected from it.
    struct Case {
        std::string tail;
        std::int64_t added;
        std::optional<std::int64_t> seen;
    };
    // Either key takes a number or a text. Digits past the millisecond are cut off and not
    // rounded: 1.9999 s gives 1999, not 2000. The third case is the largest value that fits, and
    // the fourth puts a plain number under the second key.
    const Case ok[] = {
        {R"("added_at_ms":1000})", 1000, std::nullopt},
        {R"("added_at_ms":-1,"last_seen_at":"1970-01-01T00:00:01.9999Z"})", -1, 1999},
        {R"("added_at_ms":9223372036854775807,"last_seen_at_ms":null})", 9223372036854775807,
         std::nullopt},
        {R"("created_at":0,"last_seen_at_ms":5,"current":true})", 0, 5},
    };
    for (const auto& c : ok) {
        auto r = json::read<AccountDevice>(head + c.tail);
        ASSERT_TRUE(r.ok()) << c.tail << ": " << r.error().message();
        EXPECT_EQ(r->added_at_ms, c.added) << c.tail;
        EXPECT_EQ(r->last_seen_at_ms, c.seen) << c.tail;
    }
    // Values that are neither a fitting integer nor a string share this one message. A string gets
    // further and fails with the time parser's own message, as "soon" does below.
    const std::string untagged = "data did not match any variant of untagged enum TimestampValue";
    // 9223372036854775808 is one past the signed 64-bit limit. Both keys fill one field, so giving
    // both is a duplicate, reported under the first name even when the second key was used.
    // current may be left out but may not be null.
    const std::pair<std::string, std::string> bad[] = {
        {R"("added_at_ms":1.5})", untagged},
        {R"("added_at_ms":true})", untagged},
        {R"("added_at_ms":null})", untagged},
        {R"("added_at_ms":9223372036854775808})", untagged},
        {R"("added_at_ms":{"a":1}})", untagged},
        {R"("added_at_ms":"soon"})", "input contains invalid characters"},
        {R"("added_at_ms":1,"created_at":2})", "duplicate field `added_at_ms`"},
        {R"("last_seen_at_ms":1,"last_seen_at":2,"added_at_ms":1})",
         "duplicate field `last_seen_at_ms`"},
        {R"("last_seen_at_ms":1})", "missing field `added_at_ms`"},
        {R"("added_at_ms":1,"current":null})", "invalid type: null, expected a boolean"},
    };
    // Prefixes are enough here. The exact check after the loop adds 18 to the head, the length of
    // its tail with the closing brace: 13 for the quoted key, 1 for the colon, 3 for 1.5 and 1 for
    // the brace.
    for (const auto& [tail, prefix] : bad) expect_prefix<AccountDevice>(head + tail, prefix);
    // The position of a refused timestamp is where its object closes.
    EXPECT_EQ(read_error<AccountDevice>(head + R"("added_at_ms":1.5})"),
              untagged + " at line 1 column " + std::to_string(head.size() + 18));

    // The last two elements, last seen and current, may be dropped from the array. With four
    // elements the added time is missing too, and that has no default; the message still names the
    // full count of 7.
    auto five = json::read<AccountDevice>("[" + q(A) + R"(,"n","p","revoked",7])");
    ASSERT_TRUE(five.ok()) << five.error().message();
    EXPECT_EQ(five->state, DeviceState::revoked);
    EXPECT_FALSE(five->current);
    expect_prefix<AccountDevice>("[" + q(A) + R"(,"n","p","revoked"])",
                                 "invalid length 4, expected struct AccountDevice with 7 elements");
}

TEST(Records, DeviceLinkSummaryDefaults) {
    // The shortest object that reads: an id, a state and an expiry, here as text under the second
    // key expires_at.
    auto s = json::read<DeviceLinkSummary>(
        R"({"link_id":)" + q(A) + R"(,"state":"key_setup","expires_at":"2024-01-01T00:00:00Z"})");
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->state, LinkState::key_setup);
    EXPECT_EQ(s->expires_at_ms, 1704067200000);
    // Absent members come in two kinds: plain strings become empty, and optional ones hold no
    // value.
    EXPECT_TRUE(s->target_name.empty() && s->target_platform.empty() && s->sas.empty());
    EXPECT_FALSE(s->target_device_id || s->target_bundle || s->transcript_hash || s->target_pop);
    // The array form may stop after the same three required values, and takes a number for the
    // expiry.
    auto arr = json::read<DeviceLinkSummary>("[" + q(A) + R"(,"consumed",5])");
    ASSERT_TRUE(arr.ok()) << arr.error().message();
    EXPECT_EQ(arr->state, LinkState::consumed);
    // An optional member accepts null as well as absence. The plain string target_name, further
    // down, has a default when absent but refuses null.
    auto full = json::read<DeviceLinkSummary>(
        R"({"link_id":)" + q(A) + R"(,"state":"pending","expires_at_ms":1,"target_device_id":)" +
        q(B) + R"(,"target_pop":null,"sas":"w"})");
    ASSERT_TRUE(full.ok()) << full.error().message();
    EXPECT_EQ(full->target_device_id, Uuid::parse(B).value());
    EXPECT_EQ(full->sas, "w");
    expect_prefix<DeviceLinkSummary>(R"({"link_id":)" + q(A) + R"(,"expires_at_ms":1})",
                                     "missing field `state`");
    // When neither expiry key is present, the message names expires_at_ms, not expires_at.
    expect_prefix<DeviceLinkSummary>(R"({"link_id":)" + q(A) + R"(,"state":"pending"})",
                                     "missing field `expires_at_ms`");
    expect_prefix<DeviceLinkSummary>(
        R"({"link_id":)" + q(A) + R"(,"state":"pending","expires_at_ms":1,"target_name":null})",
        "invalid type: null, expected a string");
}

TEST(Records, TrustListsMayBeEmptyButMustBePresent) {
    EXPECT_TRUE(
        json::read<DeliveryRoster>(R"({"conversation_id":)" + q(A) + R"(,"accounts":[]})").ok());
    EXPECT_TRUE(json::read<TrustResponse>(
                    R"({"account_id":)" + q(A) +
                    R"(,"sequence":1,"head_hash":"h","revocation_epoch":0,"transitions":[]})")
                    .ok());
    // Left without its closing brace, so that one case can add an empty devices list and the other
    // can close the object with no list at all.
    const std::string devices_head =
        R"({"account_id":)" + q(A) + R"(,"current_device_id":)" + q(B) +
        R"(,"trust":{"sequence":1,"head_hash":"h","revocation_epoch":0})";
    EXPECT_TRUE(json::read<DevicesResponse>(devices_head + R"(,"devices":[]})").ok());
    expect_prefix<DevicesResponse>(devices_head + "}", "missing field `devices`");
}

TEST(Records, NoiseRelayFrameWriter) {
    EXPECT_EQ(json::write(NoiseRelayFrame{"target", 1, "AAEC"}),
              R"({"sender_role":"target","frame_sequence":1,"frame":"AAEC"})");
}

TEST(Records, ContentWritersAndReaders) {
    CallControlContent hangup{1, *Uuid::parse(A), *Uuid::parse(B), CallAction::hangup};
    std::vector<std::uint8_t> body;
    // Sets aside room but leaves the size at 0, so the vector ends up holding the text alone. The
    // text is 137 bytes long, so the writer also has to grow the vector beyond the 128 reserved.
    body.reserve(128);
    serialize_call_control_content(hangup, body);
    const std::string text(body.begin(), body.end());
    EXPECT_EQ(text, R"({"version":1,"call_id":)" + q(A) + R"(,"conversation_id":)" + q(B) +
                        R"(,"action":"hangup"})");
    // The content kind is the action's name after "call_", and the mapping is checked once in each
    // direction.
    EXPECT_EQ(content_kind_of(hangup.action), "call_hangup");
    EXPECT_EQ(call_action_from_content_kind("call_reject"), CallAction::reject);

    // The duration is the largest unsigned 32-bit value, and the empty braces after it are the
    // waveform.
    VoiceNoteContent voice{1,
                           *Uuid::parse(A),
                           *Uuid::parse(B),
                           *Uuid::parse(C),
                           "audio/wav;codec=pcm_s16le",
                           4294967295u,
                           {},
                           10,
                           20,
                           "ff",
                           "k",
                           "n"};
    std::vector<std::uint8_t> vbody;
    serialize_voice_note_content(voice, vbody);
    const std::string vtext(vbody.begin(), vbody.end());
    // An empty waveform is still written, as [], although the reader can do without it.
    EXPECT_NE(vtext.find(R"("duration_ms":4294967295,"waveform":[],"plaintext_size":10)"),
              std::string::npos)
        << vtext;
    EXPECT_EQ(*json::read<VoiceNoteContent>(vtext), voice);

    // Without waveform it reads; without nonce it does not; members in any order.
    const std::string no_wave =
        R"({"nonce":"n","key":"k","ciphertext_sha256":"ff","ciphertext_size":20,)"
        R"("plaintext_size":10,"duration_ms":4294967295,"mime":"audio/wav;codec=pcm_s16le",)"
        R"("client_event_id":)" +
        q(C) + R"(,"conversation_id":)" + q(B) + R"(,"blob_id":)" + q(A) +
        R"(,"version":1,"extra":{"x":[1]}})";
    // The members come in reverse, an unknown one with nested values is skipped, and the absent
    // waveform reads as empty, so the result equals the note written above.
    auto reversed = json::read<VoiceNoteContent>(no_wave);
    ASSERT_TRUE(reversed.ok()) << reversed.error().message();
    EXPECT_EQ(*reversed, voice);
    // substr(1) drops the opening brace, since the text put in front brings its own along with a
    // second nonce.
    expect_prefix<VoiceNoteContent>(std::string(R"({"nonce":"n",)") + no_wave.substr(1),
                                    "duplicate field `nonce`");
    std::string without_nonce = no_wave;
    // The first 13 characters are {"nonce":"n", with the comma, so putting back a single brace
    // leaves a valid object that begins at key.
    without_nonce.replace(0, 13, "{");
    expect_prefix<VoiceNoteContent>(without_nonce, "missing field `nonce`");
    std::string too_long = no_wave;
    // Both numbers have ten digits; the new one is 2^32, one more than the field can hold.
    too_long.replace(too_long.find("4294967295"), 10, "4294967296");
    expect_prefix<VoiceNoteContent>(too_long, "invalid value: integer `4294967296`, expected u32");
    // Six elements end just before the waveform. The expected count of 12 includes it, even though
    // the object form may leave it out.
    expect_prefix<VoiceNoteContent>(
        "[1," + q(A) + "," + q(B) + "," + q(C) + R"(,"m",1])",
        "invalid length 6, expected struct VoiceNoteContent with 12 elements");

    CallOfferContent offer{1, *Uuid::parse(A), *Uuid::parse(B), "k", -1, 59999};
    std::vector<std::uint8_t> obody;
    serialize_call_offer_content(offer, obody);
    const std::string otext(obody.begin(), obody.end());
    EXPECT_NE(otext.find(R"("issued_at_ms":-1,"expires_at_ms":59999})"), std::string::npos);
    // White space after the record is allowed; the next check shows that other text there is an
    // error.
    EXPECT_EQ(*json::read<CallOfferContent>(otext + " \n"), offer);
    expect_prefix<CallOfferContent>(otext + " x", "trailing characters");
    // Action names are matched with their case, so "Answer" is unknown.
    expect_prefix<CallControlContent>(R"({"version":1,"call_id":)" + q(A) +
                                          R"(,"conversation_id":)" + q(B) +
                                          R"(,"action":"Answer"})",
                                      "unknown variant `Answer`");

    AttachmentContent file{
        1, *Uuid::parse(A), *Uuid::parse(B), *Uuid::parse(C), "a.txt", "text/plain", 1, 2, "", "",
        ""};
    std::vector<std::uint8_t> abody;
    serialize_attachment_content(file, abody);
    EXPECT_EQ(*json::read<AttachmentContent>(std::string(abody.begin(), abody.end())), file);
}

TEST(Records, IceServers) {
    auto only_urls = json::read<IceServer>(R"({"urls":["stun:a"]})");
    ASSERT_TRUE(only_urls.ok());
    EXPECT_FALSE(only_urls->username || only_urls->credential);
    // Unlike the object form, the array form needs all three elements, so an unset user name or
    // credential must be given as null. Column 12 is the outer closing bracket.
    EXPECT_EQ(read_error<IceServer>(R"([["stun:a"]])"),
              "invalid length 1, expected struct IceServer with 3 elements at line 1 column 12");
    auto nulls = json::read<IceServer>(R"([["stun:a"],null,null])");
    ASSERT_TRUE(nulls.ok());
    EXPECT_TRUE(json::read<IceConfigResponse>(R"({"ice_servers":[],"ttl_seconds":0})").ok());
    expect_prefix<IceConfigResponse>(R"({"ice_servers":[]})", "missing field `ttl_seconds`");
}

TEST(Records, SignalPayloadIsInternallyTagged) {
    // Stops where the payload's value goes. Each case appends its payload and then one more brace
    // to close the envelope.
    const std::string head = R"({"type":"webrtc","version":1,"call_id":)" + q(A) +
                             R"(,"conversation_id":)" + q(B) + R"(,"sender_device_id":)" + q(C) +
                             R"(,"target_device_id":)" + q(D) + R"(,"payload":)";
    struct Case {
        std::string payload;
        std::string result;  // ciphertext, or the error's beginning
        bool ok;
    };
    // The kind may follow the ciphertext, so members met before it have to be kept until the kind
    // is known; unknown ones are ignored. In the array form the kind comes first and is left out
    // of the count: ["opaque"] has length 0 and ["opaque","x","y"] length 2. An empty array lacks
    // even the kind, so it reports the missing field and not a length.
    const Case cases[] = {
        {R"({"kind":"opaque","ciphertext":"QQ=="})", "QQ==", true},
        {R"({"ciphertext":"x","kind":"opaque"})", "x", true},
        {R"({"junk":[[{}]],"ciphertext":"x","kind":"opaque","more":1})", "x", true},
        {R"(["opaque","y"])", "y", true},
        {R"({"kind":"sdp","ciphertext":"x"})", "unknown variant `sdp`, expected `opaque`", false},
        {R"({"ciphertext":"x"})", "missing field `kind`", false},
        {R"({"kind":"opaque"})", "missing field `ciphertext`", false},
        {R"({"kind":"opaque","kind":"opaque","ciphertext":"x"})", "duplicate field `kind`", false},
        {R"({"kind":"opaque","ciphertext":"x","ciphertext":"y"})", "duplicate field `ciphertext`",
         false},
        {R"({"kind":"opaque","ciphertext":5})", "invalid type: integer `5`, expected a string",
         false},
        {R"({"kind":5,"ciphertext":"x"})", "invalid type: integer `5`, expected variant identifier",
         false},
        {R"("opaque")",
         "invalid type: string \"opaque\", expected internally tagged enum RtcSignalPayload",
         false},
        {R"(["opaque"])",
         "invalid length 0, expected struct variant RtcSignalPayload::Opaque with 1 element",
         false},
        {R"(["opaque","x","y"])", "invalid length 2, expected 1 element in sequence", false},
        {R"([])", "missing field `kind`", false},
    };
    for (const auto& c : cases) {
        auto r = json::read<RtcSignalEnvelope>(head + c.payload + "}");
        // The payload read on its own gives the same text, with its own position.
        auto alone = json::read<RtcSignalPayload>(c.payload);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << c.payload << ": " << r.error().message();
            EXPECT_EQ(r->payload.ciphertext, c.result);
            ASSERT_TRUE(alone.ok()) << c.payload << ": " << alone.error().message();
            EXPECT_EQ(alone->ciphertext, c.result);
        } else {
            ASSERT_FALSE(r.ok()) << c.payload;
            EXPECT_EQ(r.error().message().rfind(c.result, 0), 0u)
                << c.payload << " -> " << r.error().message();
            ASSERT_FALSE(alone.ok()) << c.payload;
            EXPECT_EQ(alone.error().message().rfind(c.result, 0), 0u)
                << c.payload << " -> " << alone.error().message();
            // Read alone, the payload error must carry a position too. The column is left open, as
            // it differs from the one within the envelope.
            EXPECT_NE(alone.error().message().find(" at line 1 column "), std::string::npos)
                << c.payload << " -> " << alone.error().message();
        }
    }
    std::string no_sender = head;
    // The cut takes 58 characters: a comma, 18 for the quoted key, a colon and 38 for the quoted
    // id. What remains is valid JSON that lacks just that member.
    no_sender.replace(no_sender.find(R"(,"sender_device_id")"), 58, "");
    expect_prefix<RtcSignalEnvelope>(no_sender + R"({"kind":"opaque","ciphertext":"x"}})",
                                     "missing field `sender_device_id`");

    // type, version and the payload's kind are not set here, yet they must appear in the text. The
    // request has no sender id, unlike the envelope that is read.
    RtcSignalRequest req;
    req.call_id = *Uuid::parse(A);
    req.conversation_id = *Uuid::parse(B);
    req.target_device_id = *Uuid::parse(C);
    req.payload.ciphertext = "QQ==";
    const std::string text = json::write(req);
    EXPECT_EQ(text, R"({"type":"webrtc","version":1,"call_id":)" + q(A) + R"(,"conversation_id":)" +
                        q(B) + R"(,"target_device_id":)" + q(C) +
                        R"(,"payload":{"kind":"opaque","ciphertext":"QQ=="}})");
}

TEST(Records, OlmWireMessageBody) {
    OlmWireMessage m{kOlmNormalMessage, {1, 2, 3, 4}};
    // 1, 2, 3 make AQID, and the single byte 4 makes BA. The writer leaves off the padding, while
    // the reader below accepts the body with or without it.
    EXPECT_EQ(json::write(m), R"({"type":1,"body":"AQIDBA"})");
    EXPECT_EQ(*json::read<OlmWireMessage>(R"({"type":1,"body":"AQIDBA"})"), m);
    EXPECT_EQ(*json::read<OlmWireMessage>(R"({"type":1,"body":"AQIDBA=="})"), m);
    // The body uses the standard base64 alphabet, not the URL one, so the hyphen, character code
    // 45, is refused. Its offset counts from 0 within the body.
    expect_prefix<OlmWireMessage>(R"({"type":1,"body":"AQID-A"})", "Invalid symbol 45, offset 4.");
    expect_prefix<OlmWireMessage>(R"({"type":-1,"body":""})",
                                  "invalid value: integer `-1`, expected usize");
}

TEST(Records, ListsOfRecords) {
    // Object and array forms may be mixed in one list; both are written back as objects.
    auto list = json::read<std::vector<TrustTransitionWire>>(
        R"([{"signed_bytes":"a","signature":"b"},["c","d"]])");
    ASSERT_TRUE(list.ok()) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(json::write(*list),
              R"([{"signed_bytes":"a","signature":"b"},{"signed_bytes":"c","signature":"d"}])");
}

TEST(Records, EventCiphertextsDecodeStrictly) {
    // The first event decodes, and just the second one varies, so a bad case shows that one
    // unreadable ciphertext fails the whole page and no partial result comes back.
    auto page = [](const std::string& ciphertext) {
        SyncV2Response p;
        p.events.resize(2);
        p.events[0].ciphertext = "eyJ9";
        p.events[1].ciphertext = ciphertext;
        return p;
    };
    auto ok = decode_sync_event_ciphertexts(page("e30"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ((*ok)[1], (std::vector<std::uint8_t>{'{', '}'}));
    // Event ciphertexts are stricter than the Olm body: padding and the standard signs + and / are
    // refused. In "e3" the values 30 and 55 give 011110 110111, one byte with 0111 left over, and
    // those spare bits must be zero.
    for (const char* bad : {"e30=", "e+0", "e/0", "e3"}) {
        auto r = decode_sync_event_ciphertexts(page(bad));
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), "decode v2 event envelope") << bad;
        // The chain holds the outer message and the decoding error beneath it, so the cause is not
        // lost.
        EXPECT_EQ(r.error().chain().size(), 2u);
    }
}

TEST(Records, SealedMessageOfAnEvent) {
    SyncV2Event event;
    event.conversation_id = *Uuid::parse(A);
    event.client_event_id = *Uuid::parse(B);
    const Uuid me = *Uuid::parse(C);
    const Uuid other = *Uuid::parse(D);
    auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    // The event's own kind and ids, as the sync loop passes them.
    auto sealed_message_for_device =
        [](const SyncV2Event& of, const std::vector<std::uint8_t>& decoded, const Uuid& device) {
            // The lambda has the same name as the function it calls, so the namespace is needed
            // here; without it the name would mean the lambda itself, whose type is not yet known.
            return records::sealed_message_for_device(of.event_kind, of.conversation_id,
                                                      of.client_event_id, decoded, device);
        };

    event.event_kind = "message.olm.v1";
    // For this kind the decoded bytes are the sealed message and come back as they are.
    EXPECT_EQ(*sealed_message_for_device(event, bytes("{\"x\":1}"), me), bytes("{\"x\":1}"));

    event.event_kind = "message.olm.group.v1";
    // Builds an envelope with D first and then two entries for C, so that finding the device and
    // choosing between its duplicates can both be checked.
    auto group = [&](int version, const std::string& conversation,
                     const std::string& client_event) {
        return bytes(R"({"version":)" + std::to_string(version) + R"(,"conversation_id":)" +
                     q(conversation) + R"(,"client_event_id":)" + q(client_event) +
                     R"(,"entries":[{"recipient_device_id":)" + q(D) +
                     R"(,"ciphertext":[1]},{"recipient_device_id":)" + q(C) +
                     R"(,"ciphertext":[2]},{"recipient_device_id":)" + q(C) +
                     R"(,"ciphertext":[3]}]})");
    };
    // me is C, whose first entry holds 2; the later entry with 3 is passed over.
    EXPECT_EQ(*sealed_message_for_device(event, group(1, A, B), me), std::vector<std::uint8_t>{2});
    EXPECT_EQ(*sealed_message_for_device(event, group(1, A, B), other),
              std::vector<std::uint8_t>{1});
    EXPECT_EQ(sealed_message_for_device(event, group(1, A, B), *Uuid::parse(A)).error().message(),
              "group envelope has no entry for this device");
    // The envelope must have version 1 and repeat both ids of the event that carries it. This and
    // the next two checks each change one of the three, and share one message that does not say
    // which differed.
    EXPECT_EQ(sealed_message_for_device(event, group(2, A, B), me).error().message(),
              "group envelope binding mismatch");
    EXPECT_EQ(sealed_message_for_device(event, group(1, A, C), me).error().message(),
              "group envelope binding mismatch");
    EXPECT_EQ(sealed_message_for_device(event, group(1, B, B), me).error().message(),
              "group envelope binding mismatch");
    auto broken = sealed_message_for_device(event, bytes("{\"version\":1"), me);
    ASSERT_FALSE(broken.ok());
    // full() joins the outer message and its cause with a colon. The text breaks off after its
    // 12th character, which is the column given.
    EXPECT_EQ(broken.error().full(),
              "decode group envelope: EOF while parsing an object at line 1 column 12");
    event.event_kind = "message.other";
    EXPECT_EQ(sealed_message_for_device(event, bytes("{}"), me).error().message(),
              "unsupported v2 event kind");
}

TEST(Records, FirstGroupEntryForTheDeviceWins) {
    const Uuid alice = *Uuid::parse(A), bob = *Uuid::parse(B), carol = *Uuid::parse(C);
    GroupOlmEnvelope envelope;
    // The entry for another device comes first and bob's two differ in their byte, so 1 can come
    // only from the first entry with his id.
    envelope.entries = {{carol, {9}}, {bob, {1}}, {bob, {2}}};
    const auto* found = find_group_entry_for_device(envelope, bob);
    // A device without an entry gives a null pointer, so this must stop the test before the
    // dereference.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, std::vector<std::uint8_t>{1});
    EXPECT_EQ(find_group_entry_for_device(envelope, alice), nullptr);
}
