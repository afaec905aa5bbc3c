/*
 * Turns a stream of JSON events (begin, end, key, scalar) into writes to a C++ object laid out by
 * TypeDesc tables, without building a tree. A stack of frames holds the open containers: slot()
 * asks the top frame where the next value belongs, assign() converts and stores it, and
 * value_done() moves the parent on. Fields of tagged enums are held in captured_ until the object
 * closes, because the tag may arrive after them. The first fault is recorded by fail() and
 * returned as false, and feeding must stop there, since the frames are left as they were. The
 * helpers above Machine format error text and decode common UUID and base64 layouts quickly.
 */
#include "json_machine.hpp"

#include "quorvel/base/base64.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvel::json::detail {
namespace {

// These four share Frame::pending with real indexes, so they must stay negative. Zero and up means
// a field index in a record_map frame and a captured_ index in a tagged_map frame.
constexpr std::int32_t kNone = -1;
// A skipped value is not checked at all, while a kDiscard value still goes through a buffer frame,
// which enforces the depth limit and refuses non-finite numbers.
constexpr std::int32_t kSkip = -2;
constexpr std::int32_t kTag = -3;
constexpr std::int32_t kDiscard = -4;
constexpr std::uint32_t kMaxDepth = 127;  // containers open at once while reading fields

// Reported for a timestamp that is neither a string nor an integer that fits in 64 signed bits.
constexpr std::string_view kUntagged =
    "data did not match any variant of untagged enum TimestampValue";

// The longest results, 18446744073709551615 here and -9223372036854775808 in the signed overload,
// take 20 characters, so 24 is enough and r.ec needs no check. to_chars writes no terminator,
// hence the length from r.ptr.
std::string number_text(std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}
std::string number_text(std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Shortest text that reads back as the same double, laid out as Ryu prints it:
// "1.0", "0.001", "1e30", "1.2345e-7".
std::string float_text(double d) {
    // NaN, the infinities and zero leave early because the digit and exponent handling below needs
    // a finite, non-zero number.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char buf[64];
    // With no precision given, to_chars yields the fewest digits that read back to the same
    // double. Only the digits and the exponent are taken from it; the layout is rebuilt below.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = 0;
    // from_chars does not accept a leading plus sign, so it is stepped over; a minus is left in
    // place for it to read.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // position of the decimal point after the first digit
    // k is the number of zeros needed between the last digit and the decimal point. For 1500.0 the
    // digits are "15" and exp10 is 3, so kk is 4 and k is 2, giving "1500.0".
    const int k = kk - length;
    // Whole numbers of up to 16 digits are written out: 1e15 has kk 16 and prints in full, while
    // 1e16 has kk 17 and falls through to the exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        // For 12.5 the digits are "125" and kk is 2, so the next branch puts the point inside the
        // digits.
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += number_text(static_cast<std::int64_t>(kk - 1));
    }
    return out;
}

// Invisible characters such as zero-width spaces, direction marks, the byte order mark and the
// soft hyphen. debug_quoted escapes them so that they show up in an error message.
bool is_format_char(std::uint32_t cp) {
    return (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
           (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb) ||
           cp == 0xad;
}

// The text in double quotes with the escapes of a debug print.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xc0 && c < 0xe0 && i + 1 < s.size()) {
            cp = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3fu);
            len = 2;
        } else if (c >= 0xe0 && c < 0xf0 && i + 2 < s.size()) {
            cp = ((c & 0x0fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3fu);
            len = 3;
        } else if (c >= 0xf0 && i + 3 < s.size()) {
            // Four-byte characters are always copied as they are. Their code point is not
            // computed; 0x10000 is merely a value that matches none of the escape tests.
            len = 4;
            cp = 0x10000;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || is_format_char(cp)) {
                    char buf[16];
                    auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
                    out += "\\u{";
                    out.append(buf, r.ptr);
                    out += "}";
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += "\"";
    return out;
}

// One name gives `a`, two give `a` or `b`, and three or more give "one of `a`, `b`, `c`".
std::string one_of(std::span<const EnumText> accepted) {
    std::string out;
    if (accepted.size() == 1) return "`" + std::string(accepted[0].text) + "`";
    if (accepted.size() == 2) {
        return "`" + std::string(accepted[0].text) + "` or `" + std::string(accepted[1].text) + "`";
    }
    out = "one of ";
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(accepted[i].text) + "`";
    }
    return out;
}

// The hyphenated lower- or upper-case layout, which is what the server sends;
// every other layout and every fault goes through Uuid::parse.
bool parse_canonical_uuid(std::string_view s, Uuid& out) {
    static constexpr auto table = [] {
        std::array<std::int8_t, 256> t{};
        for (auto& v : t) v = -1;
        for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
        return t;
    }();
    // Text offsets of the 32 hex digits in order, leaving out the hyphens at 8, 13, 18 and 23 that
    // are checked separately.
    static constexpr std::uint8_t at[32] = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11,
                                            12, 14, 15, 16, 17, 19, 20, 21, 22, 24, 25,
                                            26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    int bad = 0;
    Uuid id;
    for (std::size_t k = 0; k < 16; ++k) {
        const int hi = table[static_cast<unsigned char>(s[at[2 * k]])];
        const int lo = table[static_cast<unsigned char>(s[at[2 * k + 1]])];
        // An invalid symbol maps to -1, and OR keeps its sign bit, so a single test after the loop
        // covers all 32 digits without a branch for each. A bad digit may put garbage in id, which
        // is why out is written only after that test.
        bad |= hi | lo;
        id.bytes[k] = static_cast<std::uint8_t>((hi << 4) | (lo & 0x0f));
    }
    if (bad < 0) return false;
    out = id;
    return true;
}

// Decodes base64 text without padding whose every symbol is in the alphabet and
// whose last symbol carries no bits beyond the decoded bytes, straight into out.
// Anything else (padding, stray symbols, impossible lengths) returns false and is
// left to base64_decode, which decides and names the fault.
bool decode_plain_base64(std::string_view text, bool url_safe, std::vector<std::uint8_t>& out) {
    static constexpr auto make = [](const char* symbols) {
        std::array<std::int8_t, 256> t{};
        for (auto& v : t) v = -1;
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(symbols[i])] = std::int8_t(i);
        return t;
    };
    static constexpr auto standard =
        make("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    static constexpr auto url =
        make("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
    const auto& table = url_safe ? url : standard;
    const std::size_t groups = text.size() / 4;
    const std::size_t rest = text.size() % 4;
    // One leftover symbol carries 6 bits, too few for a byte, so no valid text has this length.
    if (rest == 1) return false;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // Two leftover symbols add one byte and three add two. Empty text has no groups and no rest,
    // and succeeds with an empty vector.
    std::vector<std::uint8_t> bytes(groups * 3 + (rest == 0 ? 0 : rest - 1));
    std::uint8_t* o = bytes.data();
    int bad = 0;
    for (std::size_t g = 0; g < groups; ++g, in += 4, o += 3) {
        // As in the UUID parser, a stray symbol is -1 and turns bad negative. The masks only keep
        // the shifts in range until that is tested at the end.
        const int a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
        bad |= a | b | c | d;
        const auto n = (std::uint32_t(a & 63) << 18) | (std::uint32_t(b & 63) << 12) |
                       (std::uint32_t(c & 63) << 6) | std::uint32_t(d & 63);
        o[0] = static_cast<std::uint8_t>(n >> 16);
        o[1] = static_cast<std::uint8_t>(n >> 8);
        o[2] = static_cast<std::uint8_t>(n);
    }
    if (rest >= 2) {
        const int a = table[in[0]], b = table[in[1]], c = rest == 3 ? table[in[2]] : 0;
        bad |= a | b | c;
        const auto n = (std::uint32_t(a & 63) << 18) | (std::uint32_t(b & 63) << 12) |
                       (std::uint32_t(c & 63) << 6);
        // The bits that do not reach an output byte must be zero. "TQ" gives 0x4d0000 and decodes
        // to 0x4d, while "TR" gives 0x4d1000 and is left to base64_decode.
        if ((rest == 2 ? (n & 0xffff) : (n & 0xff)) != 0) return false;
        o[0] = static_cast<std::uint8_t>(n >> 16);
        if (rest == 3) o[1] = static_cast<std::uint8_t>(n >> 8);
    }
    if (bad < 0) return false;
    // The target changes only on success, so a false return leaves it untouched for the slower
    // decoder.
    out = std::move(bytes);
    return true;
}

std::string elements(std::size_t n) {
    return number_text(std::uint64_t{n}) + (n == 1 ? " element" : " elements");
}

// Returns the first field whose name or alias matches, or -1. A field with no alias is kept from
// matching an empty key. Callers use the index as a bit position in a 64-bit mask, so a record
// must have no more than 64 fields.
int find_field(const RecordDesc& record, std::string_view key) {
    const auto& fields = record.fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key || (!fields[i].alias.empty() && fields[i].alias == key))
            return static_cast<int>(i);
    }
    return -1;
}

bool is_optional_kind(const FieldDesc& f) { return f.type()->kind == TypeKind::optional; }

// For the named kinds the text is built in scratch and the result points into it, so scratch must
// outlive the returned view.
std::string_view expecting_of(const TypeDesc* type, std::string& scratch) {
    switch (type->kind) {
        case TypeKind::record:
            scratch = "struct " + std::string(type->record->name);
            return scratch;
        case TypeKind::tagged:
            scratch = "internally tagged enum " + std::string(type->tagged->name);
            return scratch;
        case TypeKind::enumeration:
            scratch = "enum " + std::string(type->enumeration->name);
            return scratch;
        default:
            return type->expecting;
    }
}

}  // namespace

// Gives the "found" half of a type error. A string is quoted with escapes and a number is shown by
// value: -5 becomes integer `-5` and 2.0 becomes floating point `2.0`.
std::string describe(const Scalar& v) {
    switch (v.kind) {
        case Scalar::string:
            return "string " + debug_quoted(v.text);
        case Scalar::negative:
            return "integer `" + number_text(v.i) + "`";
        case Scalar::unsigned_int:
            return "integer `" + number_text(v.u) + "`";
        case Scalar::floating:
            return "floating point `" + float_text(v.d) + "`";
        case Scalar::boolean:
            return v.b ? "boolean `true`" : "boolean `false`";
        case Scalar::null:
            return "null";
        case Scalar::sequence:
            return "sequence";
        case Scalar::map:
            return "map";
    }
    return "value";
}

// Values are written through target as events arrive, so it must match root and stay alive until
// the document is done. The reserve only spares early reallocations; deeper nesting still grows
// the stack.
Machine::Machine(const TypeDesc* root, void* target) : root_(root), root_target_(target) {
    stack_.reserve(8);
}

// The constant false lets a caller record the fault and leave in one statement. Values already
// stored in the target are not rolled back.
bool Machine::fail(std::string message, At at) {
    failure_.message = std::move(message);
    failure_.at = at;
    return false;
}

bool Machine::invalid_type(const Scalar& value, std::string_view expecting, At at) {
    return fail("invalid type: " + describe(value) + ", expected " + std::string(expecting), at);
}

bool Machine::open(Frame frame) {
    // With 127 containers open, the next one is refused. Containers inside a skipped value never
    // come through here or count towards the depth.
    if (depth_ >= kMaxDepth) return fail("recursion limit exceeded", At::peek);
    ++depth_;
    // bytes_ is set only while a byte list is the innermost open container, so opening anything
    // clears it. begin() therefore sets it after this call, not before.
    bytes_ = nullptr;
    stack_.push_back(frame);
    return true;
}

// Runs once for each finished value, scalar or container, when the top frame is the parent of that
// value. An end() must pop its own frame first, or the container would advance itself instead of
// its parent.
void Machine::value_done() {
    if (stack_.empty()) {
        done_ = true;
        return;
    }
    Frame& top = stack_.back();
    switch (top.kind) {
        case FrameKind::record_map:
        case FrameKind::tagged_map:
            top.pending = kNone;
            break;
        case FrameKind::record_seq:
        case FrameKind::tagged_seq:
            ++top.index;
            break;
        case FrameKind::enum_object:
            // An enum object goes through 0 (no key yet), 1 (variant named, its null awaited) and
            // 2 (complete). At 2, slot() refuses any further value.
            top.index = 2;
            break;
        // A list grows in slot() and a buffer counts only its nesting, so neither has a position
        // to advance.
        case FrameKind::list:
        case FrameKind::buffer:
            break;
    }
}

// Decides where the next value goes. It is not a pure lookup: a list asks emplace for a new
// element and a tagged sequence adds a captured_ entry, so it must be called exactly once per
// value.
bool Machine::slot(Slot& out) {
    if (stack_.empty()) {
        // The root value has no parent frame, so done_ is what tells the first value from an
        // unwanted second one.
        if (done_) return fail("trailing characters", At::peek);
        out = Slot{SlotKind::typed, root_, root_target_};
        return true;
    }
    Frame& top = stack_.back();
    switch (top.kind) {
        case FrameKind::record_map: {
            if (top.pending == kSkip) {
                out = Slot{SlotKind::skip};
                return true;
            }
            const FieldDesc& f = top.type->record->fields[static_cast<std::size_t>(top.pending)];
            out = Slot{SlotKind::typed, f.type(), f.member(top.target)};
            return true;
        }
        case FrameKind::record_seq: {
            const auto& fields = top.type->record->fields;
            // A sequence longer than the record is refused when the extra value arrives, not when
            // the sequence closes.
            if (top.index >= fields.size()) {
                out = Slot{SlotKind::trailing};
                return true;
            }
            const FieldDesc& f = fields[top.index];
            out = Slot{SlotKind::typed, f.type(), f.member(top.target)};
            return true;
        }
        case FrameKind::list:
            out = Slot{SlotKind::typed, top.type->inner(), top.type->emplace(top.target)};
            return true;
        case FrameKind::enum_object:
            out = Slot{top.index == 0   ? SlotKind::variant
                       : top.index == 1 ? SlotKind::unit
                                        : SlotKind::expected_value,
                       top.type};
            return true;
        case FrameKind::tagged_map:
            if (top.pending == kTag) {
                out = Slot{SlotKind::tag, top.type};
            } else if (top.pending == kDiscard) {
                out = Slot{SlotKind::buffer};
            } else {
                out = Slot{SlotKind::capture, nullptr, nullptr,
                           static_cast<std::uint32_t>(top.pending)};
            }
            return true;
        case FrameKind::tagged_seq:
            // The first element of a tagged sequence is the tag and the rest are the fields in
            // order. In ["a", 1, 2] the captured entries are 1 and 2.
            if (top.index == 0) {
                out = Slot{SlotKind::tag, top.type};
            } else {
                captured_.emplace_back();
                out = Slot{SlotKind::capture, nullptr, nullptr,
                           static_cast<std::uint32_t>(captured_.size() - 1)};
            }
            return true;
        case FrameKind::buffer:
            out = Slot{SlotKind::buffer};
            return true;
    }
    return fail("unexpected value", At::peek);
}

bool Machine::assign(const TypeDesc* type, void* target, const Scalar& v) {
    // Unwraps nested optionals. Null must be tested before emplace: it ends the work at that level
    // and leaves the target as it was, whereas emplace makes the optional hold a value to be
    // filled.
    while (type->kind == TypeKind::optional) {
        if (v.kind == Scalar::null) return true;
        target = type->emplace(target);
        type = type->inner();
    }
    switch (type->kind) {
        case TypeKind::text:
            if (v.kind != Scalar::string) return invalid_type(v, type->expecting, At::after);
            static_cast<std::string*>(target)->assign(v.text);
            return true;
        case TypeKind::u8:
        case TypeKind::u16:
        case TypeKind::u32:
        case TypeKind::u64: {
            std::uint64_t value;
            // Negative integers come in v.i and all others in v.u. A negative one is a wrong value
            // for an unsigned field, while any other kind, including a float such as 1.0, is a
            // wrong type.
            if (v.kind == Scalar::unsigned_int) {
                value = v.u;
            } else if (v.kind == Scalar::negative) {
                return fail("invalid value: integer `" + number_text(v.i) + "`, expected " +
                                std::string(type->expecting),
                            At::after);
            } else {
                return invalid_type(v, type->expecting, At::after);
            }
            // The range is checked before narrowing, so 300 for an 8-bit field is an error and
            // does not wrap to 44.
            const std::uint64_t max = type->kind == TypeKind::u8    ? 0xff
                                      : type->kind == TypeKind::u16 ? 0xffff
                                      : type->kind == TypeKind::u32
                                          ? 0xffffffffull
                                          : std::numeric_limits<std::uint64_t>::max();
            if (value > max) {
                return fail("invalid value: integer `" + number_text(value) + "`, expected " +
                                std::string(type->expecting),
                            At::after);
            }
            switch (type->kind) {
                case TypeKind::u8:
                    *static_cast<std::uint8_t*>(target) = static_cast<std::uint8_t>(value);
                    break;
                case TypeKind::u16:
                    *static_cast<std::uint16_t*>(target) = static_cast<std::uint16_t>(value);
                    break;
                case TypeKind::u32:
                    *static_cast<std::uint32_t*>(target) = static_cast<std::uint32_t>(value);
                    break;
                default:
                    *static_cast<std::uint64_t*>(target) = value;
                    break;
            }
            return true;
        }
        case TypeKind::i64:
            if (v.kind == Scalar::negative) {
                *static_cast<std::int64_t*>(target) = v.i;
                return true;
            }
            if (v.kind == Scalar::unsigned_int) {
                // From 9223372036854775808 up, the cast to a signed integer would turn negative,
                // so those values are refused first.
                if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return fail("invalid value: integer `" + number_text(v.u) + "`, expected i64",
                                At::after);
                }
                *static_cast<std::int64_t*>(target) = static_cast<std::int64_t>(v.u);
                return true;
            }
            return invalid_type(v, type->expecting, At::after);
        case TypeKind::boolean:
            if (v.kind != Scalar::boolean) return invalid_type(v, type->expecting, At::after);
            *static_cast<bool*>(target) = v.b;
            return true;
        case TypeKind::uuid: {
            if (v.kind != Scalar::string) return invalid_type(v, type->expecting, At::after);
            // The quick parser only says yes or no. On no, Uuid::parse decides whether another
            // layout is acceptable and supplies the error text.
            if (parse_canonical_uuid(v.text, *static_cast<Uuid*>(target))) return true;
            auto id = Uuid::parse(v.text);
            if (!id.ok()) return fail(id.error().message(), At::after);
            *static_cast<Uuid*>(target) = *id;
            return true;
        }
        case TypeKind::datetime: {
            if (v.kind != Scalar::string) return invalid_type(v, type->expecting, At::after);
            auto t = parse_rfc3339(v.text);
            if (!t.ok()) return fail(t.error().message(), At::after);
            *static_cast<DateTime*>(target) = *t;
            return true;
        }
        // Accepts an integer, stored as it is, or RFC 3339 text, stored as Unix milliseconds. An
        // unsigned value beyond the signed range, a float, a boolean or null reaches the last line
        // and gets the untagged message.
        case TypeKind::timestamp:
            if (v.kind == Scalar::negative) {
                *static_cast<std::int64_t*>(target) = v.i;
                return true;
            }
            if (v.kind == Scalar::unsigned_int &&
                v.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                *static_cast<std::int64_t*>(target) = static_cast<std::int64_t>(v.u);
                return true;
            }
            if (v.kind == Scalar::string) {
                auto t = parse_rfc3339(v.text);
                if (!t.ok()) return fail(t.error().message(), At::enclosing);
                *static_cast<std::int64_t*>(target) = t->unix_ms();
                return true;
            }
            return fail(std::string(kUntagged), At::enclosing);
        case TypeKind::base64: {
            if (v.kind != Scalar::string) return invalid_type(v, type->expecting, At::after);
            Base64Alphabet alphabet = type->base64 == Base64Form::url_safe_unpadded
                                          ? Base64Alphabet::url_safe
                                          : Base64Alphabet::standard;
            // This choice matters only to base64_decode. Padded text such as "TWE=" always gets
            // there, because "=" is in neither table of the quick decoder.
            Base64Padding padding =
                type->base64 == Base64Form::standard_padded    ? Base64Padding::required
                : type->base64 == Base64Form::standard_lenient ? Base64Padding::optional
                                                               : Base64Padding::refused;
            // Unpadded text is refused only by the padded form, and only when its
            // length calls for padding.
            if ((type->base64 != Base64Form::standard_padded || v.text.size() % 4 == 0) &&
                decode_plain_base64(v.text, alphabet == Base64Alphabet::url_safe,
                                    *static_cast<std::vector<std::uint8_t>*>(target)))
                return true;
            auto bytes = base64_decode(v.text, alphabet, padding);
            if (!bytes.ok()) return fail(bytes.error().message(), At::after);
            *static_cast<std::vector<std::uint8_t>*>(target) = std::move(*bytes);
            return true;
        }
        case TypeKind::enumeration: {
            // Here a wrong kind is reported as a missing value, not as an invalid type as in the
            // other cases.
            if (v.kind != Scalar::string) return fail("expected value", At::peek);
            const EnumDesc& e = *type->enumeration;
            for (const auto& a : e.accepted) {
                if (a.text == v.text) {
                    e.set(target, a.value);
                    return true;
                }
            }
            return fail(
                "unknown variant `" + std::string(v.text) + "`, expected " + one_of(e.accepted),
                At::after);
        }
        // Kinds that need a container cannot take a scalar. The optional case is listed for
        // completeness, since the loop above has already unwrapped it.
        case TypeKind::optional:
        case TypeKind::list:
        case TypeKind::record:
        case TypeKind::tagged: {
            std::string scratch;
            return invalid_type(v, expecting_of(type, scratch), At::after);
        }
    }
    return fail("unsupported value", At::after);
}

bool Machine::put_scalar(const Slot& s, const Scalar& v) {
    switch (s.kind) {
        case SlotKind::skip:
            return true;
        case SlotKind::buffer:
            // The value is dropped, yet a number too large for a double is still an error here,
            // unlike under SlotKind::skip.
            if (v.kind == Scalar::floating && !std::isfinite(v.d))
                return fail("number out of range", At::after);
            return true;
        case SlotKind::capture: {
            if (v.kind == Scalar::floating && !std::isfinite(v.d))
                return fail("number out of range", At::after);
            // Everything is copied, because the value is not looked at again until finish_tagged()
            // runs when the object closes.
            Captured& c = captured_[s.capture];
            c.kind = v.kind;
            c.text.assign(v.text);
            c.i = v.i;
            c.u = v.u;
            c.d = v.d;
            c.b = v.b;
            return true;
        }
        case SlotKind::tag: {
            const TaggedDesc& t = *s.type->tagged;
            if (v.kind != Scalar::string) return invalid_type(v, "variant identifier", At::after);
            for (std::size_t i = 0; i < t.variants.size(); ++i) {
                if (t.variants[i].text == v.text) {
                    // Only the variant's index is noted. The target is not switched to that
                    // variant until finish_tagged() calls select.
                    stack_.back().variant = static_cast<std::int32_t>(i);
                    return true;
                }
            }
            std::string list;
            if (t.variants.size() == 1) {
                list = "`" + std::string(t.variants[0].text) + "`";
            } else {
                std::vector<EnumText> texts;
                for (std::size_t i = 0; i < t.variants.size(); ++i)
                    texts.push_back({t.variants[i].text, int(i)});
                list = one_of(texts);
            }
            return fail("unknown variant `" + std::string(v.text) + "`, expected " + list,
                        At::after);
        }
        case SlotKind::variant: {
            if (v.kind != Scalar::string) return invalid_type(v, "variant identifier", At::after);
            return key(v.text);
        }
        case SlotKind::unit:
            if (v.kind != Scalar::null) return invalid_type(v, "unit", At::after);
            return true;
        case SlotKind::trailing:
            return fail("trailing characters", At::peek);
        case SlotKind::expected_value:
            return fail("expected value", At::peek);
        case SlotKind::typed:
            return assign(s.type, s.target, v);
    }
    return false;
}

// The top frame decides what happens to the value. Inside skipped or buffered containers the
// parent needs no update, which is why those paths return without value_done().
bool Machine::scalar(const Scalar& v) {
    if (skip_ > 0) return true;
    if (!stack_.empty() && stack_.back().kind == FrameKind::buffer) {
        if (v.kind == Scalar::floating && !std::isfinite(v.d))
            return fail("number out of range", At::after);
        return true;
    }
    Slot s;
    if (!slot(s)) return false;
    // A bare string in the variant position acts as the key of the enum object. It must bypass
    // value_done(), which would set the index to 2 and make the null that follows an error.
    if (s.kind == SlotKind::variant && v.kind == Scalar::string) return key(v.text);
    if (!put_scalar(s, v)) return false;
    value_done();
    return true;
}

// For a value that did not pass through scalar() or begin(): nothing is stored, but the parent
// still has to move past it.
bool Machine::skipped_value() {
    value_done();
    return true;
}

bool Machine::begin(bool object) {
    // Only a count is kept for skipped containers, so end() can tell when the outermost one
    // closes. For [[1],[2]] it runs 1, 2, 1, 2, 1, 0.
    if (skip_ > 0) {
        ++skip_;
        return true;
    }
    if (!stack_.empty() && stack_.back().kind == FrameKind::buffer) {
        // Containers nested in a buffer share one frame and are told apart by its nesting count.
        // They still count towards the depth limit, and end() takes one off for each.
        if (depth_ >= kMaxDepth) return fail("recursion limit exceeded", At::peek);
        ++depth_;
        ++stack_.back().nesting;
        return true;
    }
    Slot s;
    if (!slot(s)) return false;
    const Scalar container{object ? Scalar::map : Scalar::sequence};
    switch (s.kind) {
        case SlotKind::skip:
            skip_ = 1;
            return true;
        case SlotKind::buffer:
            return open(Frame{FrameKind::buffer, nullptr, nullptr, 0, kNone, 0, 1});
        case SlotKind::capture:
            // Only the fact that it was a list or an object is kept; the contents are dropped.
            // assign() accepts neither for any type, so a field of the chosen variant that holds a
            // container fails when the tagged object closes.
            captured_[s.capture].kind = container.kind;
            return open(Frame{FrameKind::buffer, nullptr, nullptr, 0, kNone, 0, 1});
        case SlotKind::tag:
        case SlotKind::variant:
            return invalid_type(container, "variant identifier", At::start);
        case SlotKind::unit:
            return invalid_type(container, "unit", At::start);
        case SlotKind::trailing:
            return fail("trailing characters", At::peek);
        case SlotKind::expected_value:
            return fail("expected value", At::peek);
        case SlotKind::typed:
            break;
    }
    const TypeDesc* type = s.type;
    void* target = s.target;
    // A container is never null, so every optional level is filled on the way to the type that
    // will receive it.
    while (type->kind == TypeKind::optional) {
        target = type->emplace(target);
        type = type->inner();
    }
    switch (type->kind) {
        case TypeKind::record:
            // A record can be read from an object, matched by key, or from an array, matched by
            // position. The frame kind remembers which.
            return open(
                Frame{object ? FrameKind::record_map : FrameKind::record_seq, type, target});
        case TypeKind::list:
            if (object) return invalid_type(container, type->expecting, At::start);
            if (!open(Frame{FrameKind::list, type, target})) return false;
            // Only std::vector<std::uint8_t> has u8 elements.
            if (type->inner()->kind == TypeKind::u8) {
                bytes_ = static_cast<std::vector<std::uint8_t>*>(target);
                if (bytes_->capacity() < 64) bytes_->reserve(64);
            }
            return true;
        case TypeKind::enumeration:
            if (!object) return fail("expected value", At::peek);
            return open(Frame{FrameKind::enum_object, type, target});
        case TypeKind::tagged: {
            Frame f{object ? FrameKind::tagged_map : FrameKind::tagged_seq, type, target};
            // Marks where this object's entries start in captured_, so that finish_tagged() reads
            // and removes only its own.
            f.capture_base = static_cast<std::uint32_t>(captured_.size());
            return open(f);
        }
        // No container is a valid timestamp, but the fault is reported only after the whole
        // container has been read, so it is opened as a buffer that fails on closing.
        case TypeKind::timestamp: {
            Frame f{FrameKind::buffer, nullptr, nullptr, 0, kNone, 0, 1};
            f.fail_at_end = true;
            return open(f);
        }
        default: {
            std::string scratch;
            return invalid_type(container, expecting_of(type, scratch), At::start);
        }
    }
}

// Checks for absent fields when a record closes. In object form an absent optional is fine and
// keeps its earlier value. In array form only defaulted fields may be absent, so an optional
// without a default still counts as missing.
bool Machine::finish_record(const Frame& top) {
    const RecordDesc& r = *top.type->record;
    if (top.kind == FrameKind::record_map) {
        for (std::size_t i = 0; i < r.fields.size(); ++i) {
            const FieldDesc& f = r.fields[i];
            if (!(top.seen >> i & 1) && !f.defaulted && !is_optional_kind(f)) {
                return fail("missing field `" + std::string(f.name) + "`", At::after);
            }
        }
        return true;
    }
    for (std::size_t i = top.index; i < r.fields.size(); ++i) {
        // With three fields, two elements read and no default on the third, the message says
        // invalid length 2 with 3 elements expected.
        if (!r.fields[i].defaulted) {
            // The count is of the elements read, not the position of the field missed
            // (a defaulted field may lie between them).
            return fail("invalid length " + number_text(std::uint64_t{top.index}) +
                            ", expected struct " + std::string(r.name) + " with " +
                            elements(r.fields.size()),
                        At::after);
        }
    }
    return true;
}

// Runs when the tagged object closes, the first point at which both the tag and all the fields are
// sure to be known. It selects the variant in the target, then replays the captured values through
// assign().
bool Machine::finish_tagged(const Frame& top) {
    const TaggedDesc& t = *top.type->tagged;
    if (top.variant < 0) return fail("missing field `" + std::string(t.tag) + "`", At::after);
    const TaggedVariant& variant = t.variants[static_cast<std::size_t>(top.variant)];
    void* object = t.select(top.target, top.variant);
    const RecordDesc& r = *variant.fields;
    auto content = [&](const Captured& c) {
        Scalar s;
        s.kind = c.kind;
        s.text = c.text;
        s.i = c.i;
        s.u = c.u;
        s.d = c.d;
        s.b = c.b;
        return s;
    };
    auto assign_content = [&](const FieldDesc& f, const Captured& c) {
        const Scalar s = content(c);
        if (!assign(f.type(), f.member(object), s)) {
            // The captured value was read long before this point, so the position set by assign()
            // no longer fits and is replaced by that of the enclosing value.
            failure_.at = At::enclosing;
            return false;
        }
        return true;
    };
    const std::size_t begin = top.capture_base;
    const std::size_t count = captured_.size() - begin;
    if (top.kind == FrameKind::tagged_map) {
        std::uint64_t seen = 0;
        for (std::size_t k = begin; k < captured_.size(); ++k) {
            const int i = find_field(r, captured_[k].key);
            // The key was kept because some variant knows it. If the chosen one does not, the
            // value is ignored, and so are repeats of it.
            if (i < 0) continue;
            if (seen >> i & 1)
                return fail("duplicate field `" + std::string(r.fields[i].name) + "`",
                            At::enclosing);
            seen |= std::uint64_t{1} << i;
            if (!assign_content(r.fields[i], captured_[k])) return false;
        }
        for (std::size_t i = 0; i < r.fields.size(); ++i) {
            const FieldDesc& f = r.fields[i];
            if (!(seen >> i & 1) && !f.defaulted && !is_optional_kind(f)) {
                return fail("missing field `" + std::string(f.name) + "`", At::enclosing);
            }
        }
    } else {
        for (std::size_t i = 0; i < r.fields.size(); ++i) {
            if (i < count) {
                // The captured entries do not include the tag, so entry 0 belongs to field 0 and
                // the counts in these messages leave the tag out.
                if (!assign_content(r.fields[i], captured_[begin + i])) return false;
            } else if (!r.fields[i].defaulted) {
                return fail("invalid length " + number_text(std::uint64_t{count}) +
                                ", expected struct variant " + std::string(variant.name) +
                                " with " + elements(r.fields.size()),
                            At::enclosing);
            }
        }
        // Surplus elements are reported only after the ones that fit have been assigned, so a bad
        // value among those is the error that shows.
        if (count > r.fields.size()) {
            return fail("invalid length " + number_text(std::uint64_t{count}) + ", expected " +
                            elements(r.fields.size()) + " in sequence",
                        At::enclosing);
        }
    }
    captured_.resize(begin);
    return true;
}

// Closes the innermost container. The frame is checked while still on the stack, then popped, and
// only then is the parent told that it has a value.
bool Machine::end() {
    if (skip_ > 0) {
        // The skipped value as a whole counts as one value for the parent, so value_done() waits
        // for the outermost close.
        if (--skip_ == 0) value_done();
        return true;
    }
    if (stack_.empty()) return fail("unexpected end", At::peek);
    // A copy, because top is still read after pop_back(). The nesting count has to be lowered on
    // the stack itself, or the change would be lost.
    Frame top = stack_.back();
    --depth_;
    switch (top.kind) {
        case FrameKind::buffer:
            if (--stack_.back().nesting > 0) return true;
            stack_.pop_back();
            if (top.fail_at_end) return fail(std::string(kUntagged), At::enclosing);
            break;
        case FrameKind::record_map:
        case FrameKind::record_seq:
            if (!finish_record(top)) return false;
            stack_.pop_back();
            break;
        case FrameKind::list:
            bytes_ = nullptr;
            stack_.pop_back();
            break;
        case FrameKind::enum_object:
            // An empty object names no variant.
            if (top.index == 0) return fail("expected value", At::peek);
            stack_.pop_back();
            break;
        case FrameKind::tagged_map:
        case FrameKind::tagged_seq:
            if (!finish_tagged(top)) return false;
            stack_.pop_back();
            break;
    }
    value_done();
    return true;
}

// Notes which field the next value belongs to. It must come before that value, since slot() relies
// on what is stored here.
bool Machine::key(std::string_view key) {
    if (skip_ > 0) return true;
    if (stack_.empty()) return fail("key must be a string", At::peek);
    Frame& top = stack_.back();
    switch (top.kind) {
        case FrameKind::buffer:
            return true;
        case FrameKind::record_map: {
            const int i = find_field(*top.type->record, key);
            if (i < 0) {
                top.pending = kSkip;
                return true;
            }
            // Repeats are tracked by field and not by spelling, so a name followed by its alias is
            // a duplicate too. The message always gives the name.
            if (top.seen >> i & 1) {
                return fail(
                    "duplicate field `" + std::string(top.type->record->fields[i].name) + "`",
                    At::after_ws);
            }
            top.seen |= std::uint64_t{1} << i;
            top.pending = i;
            return true;
        }
        case FrameKind::enum_object: {
            if (top.index != 0) return fail("expected value", At::peek);
            const EnumDesc& e = *top.type->enumeration;
            for (const auto& a : e.accepted) {
                if (a.text == key) {
                    // The variant is stored as soon as its name is known; what follows can only be
                    // null, which slot() and put_scalar() enforce.
                    e.set(top.target, a.value);
                    top.index = 1;
                    return true;
                }
            }
            return fail(
                "unknown variant `" + std::string(key) + "`, expected " + one_of(e.accepted),
                At::after);
        }
        case FrameKind::tagged_map: {
            const TaggedDesc& t = *top.type->tagged;
            if (key == t.tag) {
                // The variant index is set when the tag's value is read, so a second tag key is
                // caught here.
                if (top.variant >= 0)
                    return fail("duplicate field `" + std::string(t.tag) + "`", At::after_ws);
                top.pending = kTag;
                return true;
            }
            // The tag may not have been seen yet, so a key is kept if any variant has such a
            // field. finish_tagged() later sorts out which of them apply and finds duplicates.
            for (const auto& v : t.variants) {
                if (find_field(*v.fields, key) >= 0) {
                    captured_.emplace_back();
                    captured_.back().key.assign(key);
                    top.pending = static_cast<std::int32_t>(captured_.size() - 1);
                    return true;
                }
            }
            top.pending = kDiscard;
            return true;
        }
        default:
            return fail("key must be a string", At::peek);
    }
}

// Tells the caller what the next value is expected to be before it is read. It repeats part of the
// choice made in slot() because calling that would append list elements or captured entries.
ValueMode Machine::value_mode() const {
    const TypeDesc* type = root_;
    if (skip_ > 0) return ValueMode::skip;
    if (!stack_.empty()) {
        const Frame& top = stack_.back();
        switch (top.kind) {
            case FrameKind::record_map:
                // An unknown key is answered with skip, so the value can be passed over.
                if (top.pending == kSkip) return ValueMode::skip;
                if (top.pending < 0) return ValueMode::normal;
                type = top.type->record->fields[static_cast<std::size_t>(top.pending)].type();
                break;
            case FrameKind::record_seq:
                if (top.index >= top.type->record->fields.size()) return ValueMode::normal;
                type = top.type->record->fields[top.index].type();
                break;
            case FrameKind::list:
                type = top.type->inner();
                break;
            // Tagged, buffer and enum object frames give no hint, even where a captured value will
            // end up in an enumeration field.
            default:
                return ValueMode::normal;
        }
    }
    if (type->kind == TypeKind::optional) {
        const TypeDesc* inner = type->inner();
        while (inner->kind == TypeKind::optional) inner = inner->inner();
        // However many optionals are wrapped around it, an enumeration gives the same answer,
        // which differs from a bare one because null is also allowed.
        return inner->kind == TypeKind::enumeration ? ValueMode::optional_enumeration
                                                    : ValueMode::normal;
    }
    return type->kind == TypeKind::enumeration ? ValueMode::enumeration : ValueMode::normal;
}

// True from the opening of an enum object until its variant is named.
bool Machine::object_is_enum() const {
    return !stack_.empty() && skip_ == 0 && stack_.back().kind == FrameKind::enum_object &&
           stack_.back().index == 0;
}

// Names a frame that can take nothing more: an array whose record has all its fields, or an enum
// object whose null has been read. Any further value in either would be refused by slot().
CloseRule Machine::close_rule() const {
    if (stack_.empty() || skip_ > 0) return CloseRule::none;
    const Frame& top = stack_.back();
    if (top.kind == FrameKind::record_seq && top.index >= top.type->record->fields.size())
        return CloseRule::record_seq;
    if (top.kind == FrameKind::enum_object && top.index == 2) return CloseRule::enum_object;
    return CloseRule::none;
}

}  // namespace quorvel::json::detail
