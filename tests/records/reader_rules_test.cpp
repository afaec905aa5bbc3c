// The reading rules shared by every record: one value, unknown keys skipped,
// the array form, duplicates, missing fields, wrong kinds, ranges, enumerations
// and the place where reading stopped.

#include <gtest/gtest.h>

#include <string>

#include "quorvel/records/call.hpp"
#include "quorvel/records/content.hpp"
#include "quorvel/records/schema.hpp"
#include "quorvel/records/session.hpp"
#include "quorvel/records/sync.hpp"
#include "quorvel/records/trust.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace {

// Reads text as a T and reduces the outcome to one string, so a test can compare the whole
// message, position suffix included, with a single equality. A successful read gives the marker
// "<read>" instead of an empty string, so an input that was meant to fail but was accepted shows
// up clearly in the mismatch.
template <class T>
std::string read_error(std::string_view text) {
    auto r = json::read<T>(text);
    if (r.ok()) return "<read>";
    return r.error().message();
}

// Pairs an input with the exact message it must produce. Both are C strings, so an input ends at
// its first NUL byte; raw bytes such as \x01 or \xff are fine.
struct ErrorCase {
    const char* input;
    const char* error;
};

}  // namespace

// The array form carries the same fields by position, in the order code, message, retryable.
// Comparing the two results first shows that the forms are equivalent, and the field checks then
// show that the shared value is the right one.
TEST(ReaderRules, SyncErrorResponseForms) {
    auto obj = json::read<SyncErrorResponse>(R"({"code":"c","message":"m","retryable":true})");
    ASSERT_TRUE(obj.ok()) << obj.error().message();
    auto arr = json::read<SyncErrorResponse>(R"(["c","m",true])");
    ASSERT_TRUE(arr.ok()) << arr.error().message();
    EXPECT_EQ(*obj, *arr);
    EXPECT_EQ(arr->code, "c");
    EXPECT_EQ(arr->message, "m");
    EXPECT_TRUE(arr->retryable);
}

TEST(ReaderRules, ErrorTextsAndPositions) {
    // Columns count bytes from 1 and restart after a newline. A scalar of the wrong kind is
    // reported at its last byte, so "yes" in columns 39 to 43 gives 43. An array or object is
    // refused before its bracket is consumed, so [1] opening at column 23 gives 22. A duplicate is
    // reported at the end of the second key, before its value is read, and a missing field at the
    // closing brace, the first point where absence is certain.
    const ErrorCase cases[] = {
        // array form length and extra elements
        {R"(["c","m"])",
         "invalid length 2, expected struct SyncErrorResponse with 3 elements at line 1 column 9"},
        {R"(["c","m",true,false])", "trailing characters at line 1 column 15"},
        {R"(["c","m",true,])", "trailing comma at line 1 column 15"},
        {R"(["c","m",true)", "EOF while parsing a list at line 1 column 13"},
        // missing, duplicate, wrong kinds
        {R"({})", "missing field `code` at line 1 column 2"},
        {R"({"message":"m"})", "missing field `code` at line 1 column 15"},
        {R"({"code":"c","code":"c","message":"m","retryable":true})",
         "duplicate field `code` at line 1 column 18"},
        {R"({"code":1,"message":"m","retryable":true})",
         "invalid type: integer `1`, expected a string at line 1 column 9"},
        {R"({"code":"c","message":"m","retryable":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 43"},
        {R"({"code":"c","message":null,"retryable":true})",
         "invalid type: null, expected a string at line 1 column 26"},
        {R"({"code":"c","message":[1],"retryable":true})",
         "invalid type: sequence, expected a string at line 1 column 22"},
        {R"({"code":"c","message":{},"retryable":true})",
         "invalid type: map, expected a string at line 1 column 22"},
        {R"("text")",
         "invalid type: string \"text\", expected struct SyncErrorResponse at line 1 column 6"},
        {R"(1.5)",
         "invalid type: floating point `1.5`, expected struct SyncErrorResponse at line 1 column "
         "3"},
        // malformed JSON
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {R"({"code":"c",)", "EOF while parsing a value at line 1 column 12"},
        {R"({"code" "c"})", "expected `:` at line 1 column 9"},
        {R"({code:1})", "key must be a string at line 1 column 2"},
        {R"({"code":"c",})", "trailing comma at line 1 column 13"},
        {R"({"code":"c" "message":"m"})", "expected `,` or `}` at line 1 column 13"},
        {R"({"code":"c","message":"m","retryable":tru})", "expected ident at line 1 column 42"},
        {R"({"code":"c","message":"m","retryable":true} x)",
         "trailing characters at line 1 column 45"},
        {"{\"code\":\"c\",\n\"message\":\"m\",\n\"retryable\":true,\n\"code\":\"d\"}",
         "duplicate field `code` at line 4 column 6"},
        {R"({"code":"a\qb"})", "invalid escape at line 1 column 12"},
        {"{\"code\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {R"({"code":"abc)", "EOF while parsing a string at line 1 column 12"},
        {"{\"code\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
    };
    // The input is streamed into the failure message because the loop gives every case the same
    // source line.
    for (const auto& c : cases) {
        EXPECT_EQ(read_error<SyncErrorResponse>(c.input), c.error) << c.input;
    }
}

TEST(ReaderRules, UnknownKeysAreSkippedWhateverTheirValue) {
    const std::string plain = R"({"code":"c","message":"m","retryable":false})";
    // The extras put unknown keys before, between and after the known ones, so the reader must
    // pick up again correctly after a skip. The third holds "code" twice inside the skipped
    // object: duplicates count only among the record's own keys, so neither the repetition nor the
    // clash with the outer "code" is an error.
    const std::string extras[] = {
        R"({"x":[{"a":[1,2,{"b":null}]}],"code":"c","message":"m","retryable":false})",
        R"({"code":"c","x":-1.5e300,"message":"m","y":"\ud83d\ude00","retryable":false,"z":{}})",
        R"({"code":"c","message":"m","retryable":false,"x":{"code":1,"code":2}})",
        // A lone surrogate escape inside a skipped value is not looked at.
        R"({"code":"c","message":"m","retryable":false,"x":"\udc00"})",
    };
    auto want = json::read<SyncErrorResponse>(plain);
    ASSERT_TRUE(want.ok());
    for (const auto& e : extras) {
        auto got = json::read<SyncErrorResponse>(e);
        ASSERT_TRUE(got.ok()) << e << ": " << got.error().message();
        EXPECT_EQ(*got, *want) << e;
    }
    // Syntax inside a skipped value is still checked, with the skipping rules.
    EXPECT_EQ(
        read_error<SyncErrorResponse>(R"({"x":[1,],"code":"c","message":"m","retryable":true})"),
        "expected value at line 1 column 9");
    // The wording differs from that for an object that is read: there a comma before the closing
    // brace is a "trailing comma", while the skipper simply wants another key and finds the brace
    // at column 13. The fault is met before the record ends, so it is reported rather than the
    // missing "message".
    EXPECT_EQ(read_error<SyncErrorResponse>(R"({"x":{"a":1,},"code":"c"})"),
              "key must be a string at line 1 column 13");
    // Number grammar holds in skipped values too. A leading zero must stand alone, so the error
    // falls on the second digit, at column 7.
    EXPECT_EQ(read_error<SyncErrorResponse>(R"({"x":01})"), "invalid number at line 1 column 7");
    // Skipped text is still UTF-8.
    EXPECT_EQ(read_error<SyncErrorResponse>("{\"x\":[\"\xc3\"]}"),
              "invalid unicode code point at line 1 column 9");
}

TEST(ReaderRules, DeepNestingInSkippedValueNeitherCrashesNorRecurses) {
    // The smaller depth is already past the limit of 128 that applies to values being read, which
    // shows that skipping does not count against it. The larger one would be likely to exhaust the
    // stack if each level cost a call frame.
    for (std::size_t depth : {200u, 100000u}) {
        std::string text = R"({"code":"c","message":"m","retryable":true,"deep":)";
        text.append(depth, '[');
        text.append(depth, ']');
        text += "}";
        auto r = json::read<SyncErrorResponse>(text);
        ASSERT_TRUE(r.ok()) << depth << ": " << r.error().message();
        EXPECT_EQ(r->code, "c");

        // Here the deep value comes first and the known fields after it, so the skipper has to
        // stop at exactly the matching brace for the rest to be read.
        std::string objects = R"({"deep":)";
        for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
        objects += "1";
        objects.append(depth, '}');
        objects += R"(,"code":"c","message":"m","retryable":true})";
        EXPECT_TRUE(json::read<SyncErrorResponse>(objects).ok()) << depth;

        // Unbalanced deep input fails cleanly.
        std::string open = R"({"deep":)";
        open.append(depth, '[');
        // The text is a single line and input runs out at its last byte, so the column equals the
        // size: 8 bytes of prefix plus 200 brackets gives column 208.
        EXPECT_EQ(read_error<SyncErrorResponse>(open),
                  "EOF while parsing a list at line 1 column " + std::to_string(open.size()));
    }
}

TEST(ReaderRules, RecursionLimitCountsOnlyValuesThatAreRead) {
    // A timestamp given as nested arrays is read as a value (and then refused);
    // nesting it 128 deep trips the limit before that.
    auto nested = [](std::size_t depth) {
        std::string s =
            R"({"device_id":"00000000-0000-0000-0000-000000000001","name":"n","platform":"p",)"
            R"("state":"active","added_at_ms":)";
        // Only added_at_ms is nested; the fields before it are valid, so reading gets as far as
        // the arrays.
        s.append(depth, '[');
        s.append(depth, ']');
        return s + "}";
    };
    // The record's own object takes one level. With 126 arrays the total is 127, which is within
    // the limit, so the refusal comes from the timestamp's type; one more array makes 128 and the
    // limit answers first. Using rfind with position 0 tests for a prefix and leaves the rest of
    // the message open.
    EXPECT_EQ(read_error<AccountDevice>(nested(126)).rfind("data did not match any variant", 0),
              0u);
    EXPECT_EQ(read_error<AccountDevice>(nested(127)).rfind("recursion limit exceeded", 0), 0u);
}

TEST(ReaderRules, Integers) {
    // GroupOlmEnvelope.version is u8, SyncV2Event.event_order u64, CallOfferContent times i64.
    const std::string tail =
        R"(,"conversation_id":"00000000-0000-0000-0000-000000000001",)"
        R"("client_event_id":"00000000-0000-0000-0000-000000000002","entries":[]})";
    // The value starts at column 12. "Invalid value" means an integer outside the range; "invalid
    // type" means it was not an integer at all. Spelling decides this, not magnitude: 1.0 and 1e2
    // are floating point even though they are whole, and 1e2 is echoed as 100.0. An integer too
    // large for 64 bits also becomes floating point, while 1e999 does not fit a double and fails
    // as a number.
    const ErrorCase u8_cases[] = {
        {"256", "invalid value: integer `256`, expected u8 at line 1 column 14"},
        {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
        {"1.0", "invalid type: floating point `1.0`, expected u8 at line 1 column 14"},
        {"1e2", "invalid type: floating point `100.0`, expected u8 at line 1 column 14"},
        {"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 13"},
        {"true", "invalid type: boolean `true`, expected u8 at line 1 column 15"},
        {"\"1\"", "invalid type: string \"1\", expected u8 at line 1 column 14"},
        {"18446744073709551616",
         "invalid type: floating point `1.8446744073709552e19`, expected u8 at line 1 column 31"},
        {"01", "invalid number at line 1 column 13"},
        {"1e999", "number out of range at line 1 column 16"},
    };
    for (const auto& c : u8_cases) {
        EXPECT_EQ(read_error<GroupOlmEnvelope>(std::string(R"({"version":)") + c.input + tail),
                  c.error)
            << c.input;
    }
    // 255 is the largest u8, the accepted neighbour of the 256 refused above.
    auto ok = json::read<GroupOlmEnvelope>(R"({"version":255)" + tail);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->version, 255);

    // This is the largest u64, one below the value that turned into floating point in the u8
    // cases. A double cannot hold it exactly, so the equality also shows that integers are not
    // passed through one.
    auto big = json::read<RecoverCursorResponse>(
        R"({"cursor":"c","acknowledged_event_order":18446744073709551615})");
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->acknowledged_event_order, 18446744073709551615ull);
    EXPECT_EQ(read_error<NoiseRelayFrame>(
                  R"({"sender_role":"target","frame_sequence":65536,"frame":"AA"})"),
              "invalid value: integer `65536`, expected u16 at line 1 column 46");
    // A negative integer is still an integer, hence "invalid value" here against "invalid type"
    // for 1.0 in the next check.
    EXPECT_EQ(read_error<TrustSummary>(R"({"sequence":-1,"head_hash":"h","revocation_epoch":0})"),
              "invalid value: integer `-1`, expected u64 at line 1 column 14");
    EXPECT_EQ(read_error<TrustSummary>(R"({"sequence":1.0,"head_hash":"h","revocation_epoch":0})"),
              "invalid type: floating point `1.0`, expected u64 at line 1 column 15");
}

TEST(ReaderRules, Enumerations) {
    const std::string id = R"("00000000-0000-0000-0000-000000000001")";
    // Splices kind in as raw JSON, so callers supply their own quotes. With this fixed id the
    // value always begins at column 53, which is the base for the columns in the table below.
    auto conversation = [&](const std::string& kind) {
        return R"({"id":)" + id + R"(,"kind":)" + kind +
               R"(,"member_device_ids":[],"created_at":"2024-01-01T00:00:00Z"})";
    };
    auto direct = json::read<Conversation>(conversation(R"("direct")"));
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(direct->kind, ConversationKind::direct);
    // A variant without data may also be written as an object whose single key is the name and
    // whose value is null.
    auto group = json::read<Conversation>(conversation(R"({"group":null})"));
    ASSERT_TRUE(group.ok()) << group.error().message();
    EXPECT_EQ(group->kind, ConversationKind::group);

    // Names are case-sensitive in both forms. A value that is neither a string nor an object is
    // refused at its first byte, column 53. The object form needs exactly one key: {} fails at its
    // closing brace, column 54, and a second key is refused right after the null, which ends at
    // column 65.
    const ErrorCase cases[] = {
        {R"("Direct")",
         "unknown variant `Direct`, expected `direct` or `group` at line 1 column 60"},
        {R"("channel")",
         "unknown variant `channel`, expected `direct` or `group` at line 1 column 61"},
        {R"({"Group":null})",
         "unknown variant `Group`, expected `direct` or `group` at line 1 column 60"},
        {R"(1)", "expected value at line 1 column 53"},
        {R"(null)", "expected value at line 1 column 53"},
        {R"([])", "expected value at line 1 column 53"},
        {R"({})", "expected value at line 1 column 54"},
        {R"({"group":1})", "invalid type: integer `1`, expected unit at line 1 column 62"},
        {R"({"group":null,"x":1})", "expected value at line 1 column 65"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error<Conversation>(conversation(c.input)), c.error) << c.input;
    }

    // With more than two variants the message changes from "`a` or `b`" to "one of" followed by
    // the list.
    EXPECT_EQ(
        read_error<DeviceLinkSummary>(
            R"({"link_id":"00000000-0000-0000-0000-000000000001","state":"Pending","expires_at_ms":1})"),
        "unknown variant `Pending`, expected one of `pending`, `claimed`, `approved`, `key_setup`, "
        "`consumed`, `cancelled`, `expired` at line 1 column 67");
    EXPECT_EQ(read_error<CallControlContent>(
                  R"({"version":1,"call_id":"00000000-0000-0000-0000-000000000001",)"
                  R"("conversation_id":"00000000-0000-0000-0000-000000000002","action":"Hangup"})"),
              "unknown variant `Hangup`, expected one of `answer`, `reject`, `hangup` at line 1 "
              "column 136");
    // "pending_key_setup" is accepted on input as another name for incomplete, but output uses
    // "incomplete", so reading and rewriting a record can change this text.
    auto state = json::read<DeviceState>(R"("pending_key_setup")");
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(*state, DeviceState::incomplete);
    EXPECT_EQ(json::write(*state), R"("incomplete")");
    // The list of expected names includes the alias as well as the name used for writing.
    EXPECT_EQ(
        read_error<DeviceState>(R"("blocked")"),
        "unknown variant `blocked`, expected one of `active`, `incomplete`, `pending_key_setup`, "
        "`security_blocked`, `revoked` at line 1 column 9");
    // An enumeration can be a whole document, and whitespace is allowed around the object and
    // around its colon.
    EXPECT_EQ(*json::read<CallAction>(R"(  {"hangup" : null}  )"), CallAction::hangup);
}

TEST(ReaderRules, Uuids) {
    const std::string want = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
    // Four spellings of one identifier: without hyphens, in upper case, in braces and with the urn
    // prefix. Each is written back in lower case with hyphens, so the output does not preserve the
    // input's spelling.
    for (const char* text :
         {"6f9619ff8b86d011b42d00cf4fc964ff", "6F9619FF-8B86-D011-B42D-00CF4FC964FF",
          "{6F9619FF-8B86-D011-B42D-00CF4FC964FF}",
          "urn:uuid:6f9619ff-8b86-d011-b42d-00cf4fc964ff"}) {
        auto r = json::read<UploadBlobResponse>(std::string(R"({"blob_id":")") + text +
                                                R"(","ciphertext_size":1})");
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
        EXPECT_EQ(json::write(*r), R"({"blob_id":")" + want + R"(","ciphertext_size":1})");
    }
    const std::string bad =
        read_error<UploadBlobResponse>(R"({"blob_id":"6f9619ff-8b86","ciphertext_size":1})");
    // Only the start of the message and the position are fixed; the detail between them is left
    // open. Column 26 is the closing quote, since the text is checked once the string has been
    // read in full.
    EXPECT_EQ(bad.rfind("UUID parsing failed: ", 0), 0u) << bad;
    EXPECT_NE(bad.find(" at line 1 column 26"), std::string::npos) << bad;
    EXPECT_EQ(read_error<UploadBlobResponse>(R"({"blob_id":7,"ciphertext_size":1})"),
              "invalid type: integer `7`, expected a formatted UUID string at line 1 column 12");
}

// Bytes travel as a JSON array of numbers, each checked against the u8 range. An empty array is a
// valid, empty bundle, and a string is refused whatever it contains.
TEST(ReaderRules, ByteArrays) {
    auto r = json::read<KeyBundleUpload>(R"({"key_bundle":[0,17,255]})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->key_bundle, (std::vector<std::uint8_t>{0, 17, 255}));
    EXPECT_EQ(json::write(*r), R"({"key_bundle":[0,17,255]})");
    auto empty = json::read<KeyBundleUpload>(R"({"key_bundle":[]})");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->key_bundle.empty());
    // The range error points at the offending element, not at the array: 256 ends at column 20.
    EXPECT_EQ(read_error<KeyBundleUpload>(R"({"key_bundle":[0,256]})"),
              "invalid value: integer `256`, expected u8 at line 1 column 20");
    EXPECT_EQ(read_error<KeyBundleUpload>(R"({"key_bundle":"AAEC"})"),
              "invalid type: string \"AAEC\", expected a sequence at line 1 column 20");
    EXPECT_EQ(read_error<KeyBundleUpload>(R"({"key_bundle":{}})"),
              "invalid type: map, expected a sequence at line 1 column 14");
}

TEST(ReaderRules, StringEscapesAreDecoded) {
    auto r = json::read<SyncErrorResponse>(
        R"({"code":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00","message":"","retryable":false})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->code, "a\"b\\c/d\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(read_error<SyncErrorResponse>(R"({"code":"\ud800x","message":"","retryable":false})"),
              "unexpected end of hex escape at line 1 column 16");
    EXPECT_EQ(read_error<SyncErrorResponse>(R"({"code":"\udc00","message":"","retryable":false})"),
              "lone leading surrogate in hex escape at line 1 column 15");
}

TEST(Writer, StringEscaping) {
    SyncErrorResponse r{std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f") + "\xc3\xa9", "", false};
    EXPECT_EQ(json::write(r),
              "{\"code\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\","
              "\"message\":\"\",\"retryable\":false}");
    // Reading the output back must restore the same bytes, so the writer's escapes have to stay
    // within what the reader decodes.
    auto back = json::read<SyncErrorResponse>(json::write(r));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r);
}

TEST(ReaderRules, FastAndExactPathsAgree) {
    // Inputs the fast parser handles differently from the exact reader: the
    // result must not depend on which path decided.
    const std::string good[] = {
        R"({"code":"c","message":"m","retryable":true})",
        R"( ["c" , "m" , false] )",
        R"({"code":"c","message":"m","retryable":true,"n":[-0,0e999,1e-400,18446744073709551616]})",
        R"({"code":"c","message":"m","retryable":true,"s":"\udc00\ud800"})",
    };
    for (const auto& text : good) {
        auto fast = json::read<SyncErrorResponse>(text);
        ASSERT_TRUE(fast.ok()) << text << ": " << fast.error().message();
        // The exact reader is called directly here, while json::read chooses its own path. It
        // fills the record through a pointer and a type description, so both must name the same
        // type.
        SyncErrorResponse exact;
        ASSERT_TRUE(json::read_value_exact(json::type_of<SyncErrorResponse>(), &exact, text).ok())
            << text;
        EXPECT_EQ(*fast, exact) << text;
    }
    // "-0" is a floating-point number, never the integer 0.
    EXPECT_EQ(read_error<UploadBlobResponse>(
                  R"({"blob_id":"00000000-0000-0000-0000-000000000001","ciphertext_size":-0})"),
              "invalid type: floating point `-0.0`, expected u64 at line 1 column 70");
}
