// The two drivers of the reading machine. The fast one is Boost.JSON's SAX
// parser; when it or the machine refuses the input, the exact tokenizer reads
// the text again, byte by byte, to decide and to name the place where reading
// stopped. The exact tokenizer is iterative, so skipped values of any depth
// cost no stack.

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "json_machine.hpp"

namespace quorvel::json {
namespace {

using detail::At;
using detail::CloseRule;
using detail::Machine;
using detail::Scalar;
using detail::ValueMode;

// ---------------------------------------------------------------- fast path

class FastHandler {
  public:
    // basic_parser reads these limits from its handler. The largest size_t switches them off, so
    // that size alone never makes this path refuse a text.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // The handler keeps a reference, so the machine must outlive the parser that owns the handler.
    // read_fast declares the machine first for that reason.
    explicit FastHandler(Machine& machine) : m_(machine) {}

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_array_begin(boost::json::error_code& ec) { return check(m_.begin_array(), ec); }
    bool on_array_end(std::size_t, boost::json::error_code& ec) {
        return check(m_.end_array(), ec);
    }
    bool on_object_begin(boost::json::error_code& ec) { return check(m_.begin_object(), ec); }
    bool on_object_end(std::size_t, boost::json::error_code& ec) {
        return check(m_.end_object(), ec);
    }

    // Pieces of one string collect in parts_ until on_string brings the last one. Keys share the
    // same buffer, which works because a key and a value are never in progress together and each
    // final callback empties it.
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        parts_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
        Scalar v{Scalar::string};
        // A string that came in one piece is passed on as a view of the parser's own characters,
        // without a copy.
        if (parts_.empty()) {
            v.text = std::string_view(s.data(), s.size());
            return check(m_.scalar(v), ec);
        }
        parts_.append(s.data(), s.size());
        v.text = parts_;
        const bool ok = m_.scalar(v);
        // The clear has to follow the scalar() call, because v.text is a view into parts_. It also
        // happens when the machine refuses the value.
        parts_.clear();
        return check(ok, ec);
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        parts_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
        if (parts_.empty()) return check(m_.key(std::string_view(s.data(), s.size())), ec);
        parts_.append(s.data(), s.size());
        const bool ok = m_.key(parts_);
        parts_.clear();
        return check(ok, ec);
    }
    // The earlier pieces of a split number are kept for their first character alone: on_int64
    // needs the sign, and its own argument then holds just the last piece.
    bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, boost::json::string_view s, boost::json::error_code& ec) {
        // A positive byte value is stored without building a Scalar. Zero must wait until the sign
        // has been looked at, because "-0" arrives here as the integer 0 as well.
        if (i > 0 && m_.push_byte(static_cast<std::uint64_t>(i))) {
            number_.clear();
            return true;
        }
        const bool negative_text =
            number_.empty() ? (!s.empty() && s[0] == '-') : number_[0] == '-';
        number_.clear();
        Scalar v;
        if (i == 0 && negative_text) {
            // "-0" reads as a floating-point zero, never as an integer.
            v.kind = Scalar::floating;
            v.d = -0.0;
        } else if (i < 0) {
            v.kind = Scalar::negative;
            v.i = i;
        } else {
            // This call takes the plain zero held back above. A positive value that gets here was
            // already refused by push_byte and is refused again, so nothing is stored twice.
            if (m_.push_byte(static_cast<std::uint64_t>(i))) return true;
            v.kind = Scalar::unsigned_int;
            v.u = static_cast<std::uint64_t>(i);
        }
        return check(m_.scalar(v), ec);
    }
    // Boost uses this callback for integers too large for int64, which cannot fit in a byte, so
    // push_byte is not tried.
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code& ec) {
        number_.clear();
        Scalar v{Scalar::unsigned_int};
        v.u = u;
        return check(m_.scalar(v), ec);
    }
    bool on_double(double d, boost::json::string_view, boost::json::error_code& ec) {
        number_.clear();
        Scalar v{Scalar::floating};
        v.d = d;
        return check(m_.scalar(v), ec);
    }
    bool on_bool(bool b, boost::json::error_code& ec) {
        Scalar v{Scalar::boolean};
        v.b = b;
        return check(m_.scalar(v), ec);
    }
    bool on_null(boost::json::error_code& ec) { return check(m_.scalar(Scalar{Scalar::null}), ec); }
    // The parser requires the comment callbacks from its handler. The options in read_fast leave
    // comments disallowed, as they are by default.
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  private:
    // Boost stops as soon as a callback returns false with an error code set. The particular code
    // carries no meaning here: read_fast tests just whether there is one, and the machine's own
    // failure text is not passed on from this path.
    static bool check(bool ok, boost::json::error_code& ec) {
        if (!ok) ec = boost::json::make_error_code(boost::json::error::exception);
        return ok;
    }

    Machine& m_;
    std::string parts_;
    std::string number_;
};

// ---------------------------------------------------------------- exact path

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns the digit's value from 0 to 15, or -1 for a character that is not a hexadecimal digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes each sequence to its code point, because the bit pattern of the bytes alone does not
// reveal overlong forms, surrogates or values above 0x10ffff. Empty input is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // Lead bytes 0xc0 and 0xc1 could only start overlong two-byte forms. Leaving them out here
        // is why the range check below has no case for length 2. Stray continuation bytes, 0x80 to
        // 0xbf, fall through to the refusal.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // The bytes e0 80 80 decode to 0, which is below 0x800 and so overlong. The bytes ed a0 80
        // decode to 0xd800, a surrogate. Both are refused although each byte is well formed by
        // itself.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += len;
    }
    return true;
}

// The caller must pass a code point that is not a surrogate. string() ensures this by joining
// pairs and refusing lone halves. For example 0xe9 takes the two-byte branch: 0xc0 | 3 gives 0xc3
// and 0x80 | 0x29 gives 0xa9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// Keeps its own stack of open containers beside the machine's. It checks the grammar, hands each
// token to the machine, and turns a refusal from either side into one error with a line and a
// column.
class ExactReader {
  public:
    ExactReader(std::string_view in, Machine& m) : in_(in), n_(in.size()), m_(m) {}

    // Each step sets what comes next, or returns false after filling error_. Nesting lives in
    // open_ and not in the call stack, so deep input does not cause recursion. A default Status is
    // the success result.
    Status run() {
        Next next = Next::value;
        for (;;) {
            switch (next) {
                case Next::value:
                    if (!value(next)) return error_;
                    break;
                case Next::after:
                    if (!after(next)) return error_;
                    break;
                case Next::done:
                    return {};
            }
        }
    }

  private:
    // With value, a value must start at the next non-blank; with after, a value has just ended and
    // its container decides what may follow; with done, the whole text was accepted.
    enum class Next { value, after, done };
    struct Open {
        bool object;
        // Set for an object that holds a single variant name and its value. after() then demands
        // the closing brace instead of a comma and another key.
        bool enum_object;
    };

    // Failure texts end with " at line L column C" for the byte index i: the
    // column counts the bytes of the line before i.
    Error error_at(std::string_view message, std::size_t i) const {
        std::size_t line_start = 0;
        std::size_t line = 1;
        for (std::size_t k = 0; k < i && k < n_; ++k) {
            if (in_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        return Error(std::string(message) + " at line " + std::to_string(line) + " column " +
                     std::to_string(i - line_start));
    }
    // Returns false in every case, so that a caller can record the error and leave in one
    // statement.
    bool syntax(std::string_view message, std::size_t i) {
        error_ = error_at(message, i);
        return false;
    }
    // One past the current byte, but never beyond the end. Errors about an unexpected character
    // use it, so that their column counts that character. At the end of the text it is the text's
    // length.
    std::size_t peek_index() const { return i_ + 1 < n_ ? i_ + 1 : n_; }
    void skip_ws() {
        while (i_ < n_ && is_ws(in_[i_])) ++i_;
    }

    bool machine(bool ok);
    bool value(Next& next);
    bool after(Next& next);
    bool array_first(Next& next);
    bool object_first(Next& next);
    bool enum_first(Next& next);
    bool close(bool object);
    bool key_and_colon();
    bool colon();
    bool scalar_token();
    bool string(std::string& out);
    bool number(Scalar& out);
    bool literal(std::string_view rest);
    bool ignore_value();
    bool ignore_string();
    bool ignore_number();
    bool hex4(std::uint32_t& out);

    // A view of the caller's text, which must stay alive while the reader runs.
    std::string_view in_;
    std::size_t n_;
    std::size_t i_ = 0;
    Machine& m_;
    // A container is pushed after the machine accepts its opening and popped after it accepts its
    // closing. machine() depends on this order when it looks for the container around a failed
    // token.
    std::vector<Open> open_;
    // The bounds of the token last handed to the machine, with the end exclusive. Both must be set
    // before a call whose result goes to machine(), because failure positions are computed from
    // them.
    std::size_t tok_start_ = 0;
    std::size_t tok_end_ = 0;
    bool tok_close_ = false;
    // Holds the decoded text of the current key or string. The machine gets a view of it, and the
    // next string token overwrites it.
    std::string scratch_;
    Error error_;
};

// Passes success through. On a refusal it translates the machine's relative place into a byte
// index, starting from the end of the token.
bool ExactReader::machine(bool ok) {
    if (ok) return true;
    const detail::Failure& f = m_.failure();
    std::size_t i = tok_end_;
    switch (f.at) {
        case At::after:
            break;
        case At::after_ws:
            while (i < n_ && is_ws(in_[i])) ++i;
            break;
        case At::start:
            i = tok_start_;
            break;
        case At::peek:
            i = tok_start_ + 1 < n_ ? tok_start_ + 1 : n_;
            break;
        case At::enclosing: {
            // The failure belongs to the array or object around the value; the
            // position is where that container's reader stopped after it.
            const std::size_t depth = open_.size();
            // While a container closes, it is still on top of open_, so the one around it is the
            // second from the top. For other tokens the top itself is the surrounding container.
            // In "[{}]", a failure at the brace finds depth 2 and below 2, which selects open_[0],
            // the array.
            const std::size_t below = tok_close_ ? 2 : 1;
            if (depth < below) {
                // Nothing encloses the value: the position is where it ended.
                break;
            }
            const Open& around = open_[depth - below];
            while (i < n_ && is_ws(in_[i])) ++i;
            // In an object the position moves past a closing brace, and in an array past a closing
            // bracket or past a comma and its blanks. Other characters leave it at the first
            // non-blank. In "[{}]" it goes from 3 to 4.
            if (i < n_) {
                if (around.object) {
                    if (in_[i] == '}') ++i;
                } else if (in_[i] == ']') {
                    ++i;
                } else if (in_[i] == ',') {
                    ++i;
                    while (i < n_ && is_ws(in_[i])) ++i;
                }
            }
            break;
        }
    }
    error_ = error_at(f.message, i);
    return false;
}

bool ExactReader::value(Next& next) {
    // The target's type decides how the coming text is read, so the machine is asked before the
    // character is looked at.
    const ValueMode mode = m_.value_mode();
    skip_ws();
    if (i_ >= n_) return syntax("EOF while parsing a value", peek_index());
    const char c = in_[i_];
    // The machine sees no events from inside a skipped value. It is told once, after the whole
    // value has been consumed, so that it can move on to the next field or element.
    if (mode == ValueMode::skip) {
        tok_start_ = i_;
        if (!ignore_value()) return false;
        tok_end_ = i_;
        if (!machine(m_.skipped_value())) return false;
        next = Next::after;
        return true;
    }
    // An enumeration is written as a string or as a one-key object, so other characters are
    // refused before the machine sees them. For an optional one, 'n' is let through because it can
    // begin null.
    if ((mode == ValueMode::enumeration || (mode == ValueMode::optional_enumeration && c != 'n')) &&
        c != '"' && c != '{') {
        return syntax("expected value", peek_index());
    }
    if (c == '[' || c == '{') {
        const bool object = c == '{';
        tok_start_ = i_;
        tok_end_ = i_ + 1;
        // The machine decides before i_ advances and before the container enters open_. If it
        // refuses, open_ still describes only what surrounds this value.
        if (!machine(object ? m_.begin_object() : m_.begin_array())) return false;
        ++i_;
        if (!object) {
            open_.push_back({false, false});
            return array_first(next);
        }
        // Can be asked only after begin_object, because the answer concerns the object the machine
        // has just opened.
        const bool enum_object = m_.object_is_enum();
        open_.push_back({true, enum_object});
        return enum_object ? enum_first(next) : object_first(next);
    }
    if (!scalar_token()) return false;
    next = Next::after;
    return true;
}

bool ExactReader::array_first(Next& next) {
    // A record with no fields is complete as soon as its array opens. Going straight to after()
    // makes "[1]" fail there with "trailing characters" instead of reading 1 as an element.
    if (m_.close_rule() == CloseRule::record_seq) {
        next = Next::after;
        return true;
    }
    skip_ws();
    if (i_ >= n_) return syntax("EOF while parsing a list", peek_index());
    // An empty array closes at once. This is the one place where a bracket may follow the opening
    // directly, since after() treats a bracket behind a comma as an error.
    if (in_[i_] == ']') {
        next = Next::after;
        return close(false);
    }
    next = Next::value;
    return true;
}

bool ExactReader::object_first(Next& next) {
    skip_ws();
    if (i_ >= n_) return syntax("EOF while parsing an object", peek_index());
    const char c = in_[i_];
    if (c == '}') {
        next = Next::after;
        return close(true);
    }
    // The quote is checked here because string() steps over its first character without looking at
    // it.
    if (c != '"') return syntax("key must be a string", peek_index());
    next = Next::value;
    return key_and_colon();
}

bool ExactReader::enum_first(Next& next) {
    // {"variant": null}: the variant is read as a value, then a colon, then the
    // unit value; the object must close right after it.
    skip_ws();
    if (i_ >= n_) return syntax("EOF while parsing a value", peek_index());
    const char c = in_[i_];
    if (c == '"') {
        tok_start_ = i_;
        if (!string(scratch_)) return false;
        tok_end_ = i_;
        if (!machine(m_.key(scratch_))) return false;
    } else if (c == '[' || c == '{') {
        // The machine gets the opening first, so its own complaint about the type takes
        // precedence. If it accepts, a container still cannot be a variant name and the generic
        // error follows.
        tok_start_ = i_;
        tok_end_ = i_ + 1;
        if (!machine(c == '{' ? m_.begin_object() : m_.begin_array())) return false;
        return syntax("expected value", peek_index());
    } else {
        if (!scalar_token()) return false;
        // The scalar has already been consumed, so the position is built from the token's start.
        // The container case above can use peek_index() because i_ still stands on the opening
        // character there.
        return syntax("expected value", tok_start_ + 1);
    }
    next = Next::value;
    return colon();
}

// Runs after each finished value, whether a scalar or a closed container. When it closes a
// container it leaves next as it was, so the loop calls it again for the container further out.
bool ExactReader::after(Next& next) {
    // With nothing open the document is finished, and just blanks may remain. In "1 x" the error
    // is reported at index 3, one past the x.
    if (open_.empty()) {
        skip_ws();
        if (i_ < n_) return syntax("trailing characters", peek_index());
        next = Next::done;
        return true;
    }
    const Open top = open_.back();
    // After the variant's value only the closing brace is accepted; a comma gives "expected value"
    // too. These errors report i_ itself, not one past it.
    if (top.enum_object) {
        skip_ws();
        if (i_ >= n_) return syntax("EOF while parsing an object", i_);
        if (in_[i_] != '}') return syntax("expected value", i_);
        return close(true);
    }
    if (!top.object) {
        // Must be tested before the ordinary list handling, which would go on to read another
        // element after a comma.
        if (m_.close_rule() == CloseRule::record_seq) {
            // A record read from an array takes no element beyond its fields.
            skip_ws();
            if (i_ >= n_) return syntax("EOF while parsing a list", peek_index());
            if (in_[i_] == ']') return close(false);
            if (in_[i_] == ',') {
                ++i_;
                skip_ws();
                // For a record of two fields, "[1,2,]" is named a trailing comma, while "[1,2,3]"
                // ends in "trailing characters".
                if (i_ < n_ && in_[i_] == ']') return syntax("trailing comma", peek_index());
            }
            return syntax("trailing characters", peek_index());
        }
        skip_ws();
        if (i_ >= n_) return syntax("EOF while parsing a list", peek_index());
        if (in_[i_] == ']') return close(false);
        if (in_[i_] != ',') return syntax("expected `,` or `]`", peek_index());
        ++i_;
        skip_ws();
        if (i_ >= n_) return syntax("EOF while parsing a value", peek_index());
        // Without this check the bracket would reach value() and be reported as a missing value.
        if (in_[i_] == ']') return syntax("trailing comma", peek_index());
        next = Next::value;
        return true;
    }
    skip_ws();
    if (i_ >= n_) return syntax("EOF while parsing an object", peek_index());
    if (in_[i_] == '}') return close(true);
    if (in_[i_] != ',') return syntax("expected `,` or `}`", peek_index());
    ++i_;
    skip_ws();
    if (i_ >= n_) return syntax("EOF while parsing a value", peek_index());
    if (in_[i_] == '}') return syntax("trailing comma", peek_index());
    if (in_[i_] != '"') return syntax("key must be a string", peek_index());
    next = Next::value;
    return key_and_colon();
}

bool ExactReader::close(bool object) {
    tok_start_ = i_;
    tok_end_ = i_ + 1;
    // Tells machine() that the container being closed is still in open_. It is reset right after
    // the call, since a later scalar token must not see it.
    tok_close_ = true;
    const bool ok = machine(object ? m_.end_object() : m_.end_array());
    tok_close_ = false;
    if (!ok) return false;
    // The input position and the stack move only once the machine has accepted the closing.
    ++i_;
    open_.pop_back();
    return true;
}

// Expects i_ on the opening quote. The machine learns the key before the colon is checked, so a
// refused key is reported ahead of a missing colon.
bool ExactReader::key_and_colon() {
    tok_start_ = i_;
    if (!string(scratch_)) return false;
    tok_end_ = i_;
    if (!machine(m_.key(scratch_))) return false;
    return colon();
}

bool ExactReader::colon() {
    skip_ws();
    if (i_ >= n_) return syntax("EOF while parsing an object", peek_index());
    if (in_[i_] != ':') return syntax("expected `:`", peek_index());
    ++i_;
    return true;
}

// Expects i_ on a character of the text, not at its end. The whole token is read and checked
// before the machine sees it, so a syntax error comes before a type error.
bool ExactReader::scalar_token() {
    tok_start_ = i_;
    Scalar v;
    switch (in_[i_]) {
        case '"':
            if (!string(scratch_)) return false;
            v.kind = Scalar::string;
            v.text = scratch_;
            break;
        case 'n':
            if (!literal("ull")) return false;
            v.kind = Scalar::null;
            break;
        case 't':
            if (!literal("rue")) return false;
            v.kind = Scalar::boolean;
            v.b = true;
            break;
        case 'f':
            if (!literal("alse")) return false;
            v.kind = Scalar::boolean;
            break;
        default:
            // number() relies on this test, as it takes its first character to be a minus or a
            // digit.
            if (in_[i_] != '-' && !is_digit(in_[i_])) return syntax("expected value", peek_index());
            if (!number(v)) return false;
    }
    tok_end_ = i_;
    return machine(m_.scalar(v));
}

// The caller has matched the first letter and passes the rest. On a mismatch i_ is already past
// the wrong character, so "nuxl" is reported at index 3. Letters after a complete literal are left
// for the next step to refuse.
bool ExactReader::literal(std::string_view rest) {
    ++i_;
    for (char expected : rest) {
        if (i_ >= n_) return syntax("EOF while parsing a value", i_);
        if (in_[i_++] != expected) return syntax("expected ident", i_);
    }
    return true;
}

bool ExactReader::hex4(std::uint32_t& out) {
    // With fewer than four characters left the text counts as ended, even if one of those present
    // is not a hexadecimal digit.
    if (i_ + 4 > n_) {
        i_ = n_;
        return syntax("EOF while parsing a string", i_);
    }
    out = 0;
    // All four characters are consumed even after a bad one, so the error is always placed behind
    // the whole group. A bad digit counts as 0, but out is not used after a failure.
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(in_[i_ + static_cast<std::size_t>(k)]);
        if (h < 0) ok = false;
        out = (out << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return syntax("invalid escape", i_);
    return true;
}

// Expects i_ on the opening quote and leaves it behind the closing one. Plain stretches are
// appended in one go, and just the escapes are handled character by character.
bool ExactReader::string(std::string& out) {
    out.clear();
    ++i_;  // opening quote
    // The start of the stretch not yet copied to out. It is flushed at the closing quote and
    // before an escape, then set again behind the escape.
    std::size_t start = i_;
    for (;;) {
        while (i_ < n_) {
            // The cast keeps bytes from 0x80 up from looking negative, which would make them pass
            // for control characters where char is signed.
            const auto c = static_cast<unsigned char>(in_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ >= n_) return syntax("EOF while parsing a string", n_);
        const char c = in_[i_];
        if (c == '"') {
            out.append(in_.substr(start, i_ - start));
            ++i_;
            // One check at the end covers the whole string, because the escapes contribute only
            // complete, valid sequences.
            if (!valid_utf8(out)) return syntax("invalid unicode code point", i_);
            return true;
        }
        if (c != '\\') {
            ++i_;
            return syntax("control character (\\u0000-\\u001F) found while parsing a string", i_);
        }
        out.append(in_.substr(start, i_ - start));
        ++i_;
        if (i_ >= n_) return syntax("EOF while parsing a string", n_);
        const char e = in_[i_++];
        switch (e) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                std::uint32_t first;
                if (!hex4(first)) return false;
                // The second half of a pair cannot come first, so 0xdc00 to 0xdfff is refused
                // here.
                if (first >= 0xdc00 && first <= 0xdfff)
                    return syntax("lone leading surrogate in hex escape", i_);
                std::uint32_t cp = first;
                if (first >= 0xd800 && first <= 0xdbff) {
                    if (i_ >= n_) return syntax("EOF while parsing a string", n_);
                    if (in_[i_] != '\\') {
                        ++i_;
                        return syntax("unexpected end of hex escape", i_);
                    }
                    ++i_;
                    if (i_ >= n_) return syntax("EOF while parsing a string", n_);
                    if (in_[i_] != 'u') {
                        ++i_;
                        return syntax("unexpected end of hex escape", i_);
                    }
                    ++i_;
                    std::uint32_t second;
                    if (!hex4(second)) return false;
                    if (second < 0xdc00 || second > 0xdfff) {
                        return syntax("lone leading surrogate in hex escape", i_);
                    }
                    cp = 0x10000 + ((first - 0xd800) << 10) + (second - 0xdc00);
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return syntax("invalid escape", i_);
        }
        start = i_;
    }
}

// Checks the JSON grammar by hand first, then converts the accepted slice. from_chars alone is not
// enough, since it would also take forms that JSON forbids, such as leading zeros.
bool ExactReader::number(Scalar& out) {
    const std::size_t start = i_;
    bool negative = false;
    if (in_[i_] == '-') {
        negative = true;
        ++i_;
    }
    if (i_ >= n_) return syntax("EOF while parsing a value", i_);
    const char first = in_[i_++];
    // A leading zero must stand alone before a dot or an exponent, so "01" is an invalid number
    // and not 1.
    if (first == '0') {
        if (i_ < n_ && is_digit(in_[i_])) return syntax("invalid number", peek_index());
    } else if (first >= '1' && first <= '9') {
        while (i_ < n_ && is_digit(in_[i_])) ++i_;
    } else {
        return syntax("invalid number", i_);
    }
    bool floating = false;
    if (i_ < n_ && in_[i_] == '.') {
        floating = true;
        ++i_;
        if (i_ >= n_) return syntax("EOF while parsing a value", n_);
        if (!is_digit(in_[i_])) return syntax("invalid number", peek_index());
        while (i_ < n_ && is_digit(in_[i_])) ++i_;
    }
    if (i_ < n_ && (in_[i_] == 'e' || in_[i_] == 'E')) {
        floating = true;
        ++i_;
        if (i_ < n_ && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
        if (i_ >= n_) return syntax("EOF while parsing a value", i_);
        if (!is_digit(in_[i_++])) return syntax("invalid number", i_);
        while (i_ < n_ && is_digit(in_[i_])) ++i_;
    }
    const std::string_view text = in_.substr(start, i_ - start);
    if (!floating) {
        // The digits are read without their sign into an unsigned value, which covers both the
        // full uint64 range and the magnitude of the lowest int64. If they do not fit, from_chars
        // reports an error and the floating-point conversion takes over.
        std::uint64_t magnitude = 0;
        const std::string_view digits = negative ? text.substr(1) : text;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (r.ec == std::errc()) {
            if (!negative) {
                out.kind = Scalar::unsigned_int;
                out.u = magnitude;
                return true;
            }
            // 2^63 is the magnitude of the lowest int64 but has no positive int64 form to negate,
            // so it is mapped directly. A magnitude one larger fails the test and becomes floating
            // point.
            if (magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
                out.kind = Scalar::negative;
                out.i = magnitude == std::uint64_t{1} << 63
                            ? std::numeric_limits<std::int64_t>::min()
                            : -static_cast<std::int64_t>(magnitude);
                return true;
            }
        }
        // "-0" and integers beyond 64 bits read as floating point.
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // The error code is the same for too large and too small, and d is left unset by the failed
    // conversion, so the text itself must decide which it was.
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow when the number's magnitude is at least one; otherwise it
        // underflows to zero.
        const std::size_t e = text.find_first_of("eE");
        const std::string_view mantissa = text.substr(0, e);
        int exponent = 0;
        if (e != std::string_view::npos) {
            std::string_view ex = text.substr(e + 1);
            // from_chars does not accept a leading plus. A minus stays, because it is part of the
            // exponent's value.
            if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
            // An exponent too long for int is replaced by the extreme of its own sign. Reading
            // ex[0] is valid because the grammar check above required at least one digit.
            if (std::from_chars(ex.data(), ex.data() + ex.size(), exponent).ec != std::errc()) {
                exponent = ex[0] == '-' ? std::numeric_limits<int>::min()
                                        : std::numeric_limits<int>::max();
            }
        }
        const std::size_t dot = mantissa.find('.');
        const std::size_t int_digits =
            (dot == std::string_view::npos ? mantissa.size() : dot) - (negative ? 1 : 0);
        // "1e400" has a positive exponent and is refused. A plain integer of 400 digits has
        // exponent 0, and 400 is above 1, so it is refused too. "1e-400" gives 1 - 400 = -399 and
        // becomes zero, keeping its sign. The sum is taken in long long because exponent may be
        // the lowest int.
        if (exponent > 0 || static_cast<long long>(int_digits) + exponent > 1) {
            return syntax("number out of range", i_);
        }
        d = negative ? -0.0 : 0.0;
    } else if (std::isinf(d)) {
        return syntax("number out of range", i_);
    }
    out.kind = Scalar::floating;
    out.d = d;
    return true;
}

// Checks a string without storing it, so skipping long text needs no buffer. start stays at the
// first character, because the closing check looks at the raw slice, whose escapes are plain
// ASCII.
bool ExactReader::ignore_string() {
    ++i_;  // opening quote
    const std::size_t start = i_;
    for (;;) {
        while (i_ < n_) {
            const auto c = static_cast<unsigned char>(in_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ >= n_) return syntax("EOF while parsing a string", n_);
        const char c = in_[i_];
        if (c == '"') {
            // Skipped text is not decoded, but it must still be UTF-8.
            const bool valid = valid_utf8(in_.substr(start, i_ - start));
            ++i_;
            if (!valid) return syntax("invalid unicode code point", i_);
            return true;
        }
        // The position is the control character itself here, whereas string() reports one past it.
        if (c != '\\')
            return syntax("control character (\\u0000-\\u001F) found while parsing a string", i_);
        ++i_;
        if (i_ >= n_) return syntax("EOF while parsing a string", n_);
        switch (in_[i_++]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u': {
                // Four hexadecimal digits are enough in skipped text. Surrogate halves are not
                // paired up, since no character is built from them.
                std::uint32_t ignored;
                if (!hex4(ignored)) return false;
                break;
            }
            default:
                return syntax("invalid escape", i_);
        }
    }
}

// Follows the same grammar as number() but converts nothing, so size does not matter: "1e999" can
// be skipped although number() refuses it. Each failure here, including an early end, is "invalid
// number".
bool ExactReader::ignore_number() {
    if (in_[i_] == '-') ++i_;
    if (i_ >= n_) return syntax("invalid number", i_);
    const char first = in_[i_++];
    if (first == '0') {
        if (i_ < n_ && is_digit(in_[i_])) return syntax("invalid number", peek_index());
    } else if (first >= '1' && first <= '9') {
        while (i_ < n_ && is_digit(in_[i_])) ++i_;
    } else {
        return syntax("invalid number", i_);
    }
    if (i_ < n_ && in_[i_] == '.') {
        ++i_;
        if (i_ >= n_ || !is_digit(in_[i_])) return syntax("invalid number", peek_index());
        while (i_ < n_ && is_digit(in_[i_])) ++i_;
    }
    if (i_ < n_ && (in_[i_] == 'e' || in_[i_] == 'E')) {
        ++i_;
        if (i_ < n_ && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
        if (i_ >= n_) return syntax("invalid number", i_);
        if (!is_digit(in_[i_++])) return syntax("invalid number", i_);
        while (i_ < n_ && is_digit(in_[i_])) ++i_;
    }
    return true;
}

bool ExactReader::ignore_value() {
    // Iterative: the enclosing arrays and objects of the skipped value are kept
    // on a heap stack, so any depth is skipped without recursion.
    std::vector<char> frames;
    for (;;) {
        skip_ws();
        if (i_ >= n_) return syntax("EOF while parsing a value", peek_index());
        const char c = in_[i_];
        // Records that this pass opened a container instead of finishing a value. That decides
        // whether a comma may come next.
        bool opened = false;
        switch (c) {
            case 'n':
                if (!literal("ull")) return false;
                break;
            case 't':
                if (!literal("rue")) return false;
                break;
            case 'f':
                if (!literal("alse")) return false;
                break;
            case '"':
                if (!ignore_string()) return false;
                break;
            case '[':
            case '{':
                frames.push_back(c);
                ++i_;
                opened = true;
                break;
            default:
                if (c != '-' && !is_digit(c)) return syntax("expected value", peek_index());
                if (!ignore_number()) return false;
        }
        bool accept_comma = !opened;
        // Without an enclosing container the skipped value ends here. What follows it belongs to
        // the caller.
        if (frames.empty()) return true;
        // Close finished containers and move to the next element or member.
        for (;;) {
            skip_ws();
            const char frame = frames.back();
            if (i_ >= n_) {
                return syntax(
                    frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object",
                    peek_index());
            }
            const char d = in_[i_];
            // A comma is valid only behind a finished element. In "[,]" it is not taken here, so
            // the outer loop meets it and reports "expected value".
            if (d == ',' && accept_comma) {
                ++i_;
                break;
            }
            if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                ++i_;
                frames.pop_back();
                if (frames.empty()) return true;
                // The container just closed is itself a finished element of the one around it, so
                // a comma or another closing may follow. The loop repeats to close several levels,
                // as in "[[1]]".
                accept_comma = true;
                continue;
            }
            // A value was finished, yet neither a comma nor the matching closing followed. A
            // container that was just opened passes this test instead, and its first element is
            // read next.
            if (accept_comma) {
                return syntax(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`",
                              peek_index());
            }
            break;
        }
        // Runs before each member, both after the opening brace and after a comma. So {"a":1,}
        // fails here with "key must be a string", while "[1,]" fails at the top of the loop with
        // "expected value".
        if (frames.back() == '{') {
            skip_ws();
            if (i_ >= n_) return syntax("EOF while parsing an object", peek_index());
            if (in_[i_] != '"') return syntax("key must be a string", peek_index());
            if (!ignore_string()) return false;
            skip_ws();
            if (i_ >= n_) return syntax("EOF while parsing an object", peek_index());
            if (in_[i_] != ':') return syntax("expected `:`", peek_index());
            ++i_;
        }
    }
}

}  // namespace

// False means that this path did not accept the text, without saying why. Values are stored while
// events arrive, so the target may be partly filled by then.
bool read_fast(const TypeDesc* type, void* target, std::string_view text) {
    Machine m(type, target);
    boost::json::parse_options options;
    options.max_depth = 512;  // deeper input goes to the exact reader, which needs no stack for it
    boost::json::basic_parser<FastHandler> parser(options, m);
    boost::json::error_code ec;
    // The first argument says that no more text will follow, so an unfinished document is an error
    // and not a pause.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // Each condition covers a different case: the parser or the machine refused something,
    // characters were left behind the value, or the machine has not seen its value finished.
    return !ec && used == text.size() && m.complete();
}

// Starts with a machine of its own and reads from the first byte, so nothing carries over from an
// earlier machine's state. The returned Status is a success or an error with its line and column.
Status read_value_exact(const TypeDesc* type, void* target, std::string_view text) {
    Machine m(type, target);
    ExactReader reader(text, m);
    return reader.run();
}

}  // namespace quorvel::json
