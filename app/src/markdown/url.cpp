/*
 * Turns text into a ParsedUrl in layers. parse_absolute_url trims the text and decodes it to code
 * points, run_parser walks those with a state machine, and parse_host is called from the host
 * state once the characters up to a port or path are collected. parse_host takes the IPv6, opaque
 * or domain route; a domain is percent-decoded, converted to ASCII and then tested for being an
 * IPv4 address, in that order. A failure at any depth travels up as nullopt, so a caller gets a
 * complete result or none. The ICU handle in uts46_to_ascii is opened once and kept between calls.
 */
#include "markdown/url.hpp"

#include <unicode/uidna.h>

#include <cstddef>
#include <string>
#include <vector>

#include "quorvel/base/utf8.hpp"

namespace quorvel::app {

namespace {

// Lies above the last Unicode code point (0x10FFFF), so the end of the input can be compared like
// a character without clashing with a real one.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_ascii_hex_digit(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
// The caller must have checked the character with is_ascii_hex_digit; nothing is checked here. 'B'
// is lowered to 'b' and gives 1 + 10 = 11.
unsigned hex_value(char32_t c) {
    if (is_ascii_digit(c)) return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
}

// In run_parser these schemes need a non-empty host, treat "\" like "/" and send the host through
// the domain route. "file" is listed, but run_parser rejects it right after this test.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
           scheme == "ws" || scheme == "wss";
}

// An unlisted scheme gives nullopt, which compares unequal to every port, so run_parser keeps any
// explicit port for it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ftp") return 21;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

// The percent-encode sets the parser uses. The path set is the one of the standard as
// browsers of 2024 (and node 20) implement it, without "^".
enum class EncodeSet { c0_control, path, userinfo };

// The sets are nested: c0_control is part of path, and path is part of userinfo, so each step
// below only adds characters. "%" is in none of them, so escapes already in the text pass through
// and are not encoded twice.
bool in_encode_set(char32_t c, EncodeSet set) {
    // Ends at 0x7E, so DEL and everything outside ASCII is encoded whichever set is asked for.
    if (c < 0x20 || c > 0x7E) return true;
    if (set == EncodeSet::c0_control) return false;
    switch (c) {
        case ' ':
        case '"':
        case '#':
        case '<':
        case '>':
        case '?':
        case '`':
        case '{':
        case '}':
            return true;
        default:
            break;
    }
    if (set == EncodeSet::path) return false;
    switch (c) {
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Encoding works on the UTF-8 bytes, not on the code point: U+00E9 becomes the bytes C3 A9 and is
// written "%C3%A9".
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        append_utf8(out, c);
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char b : bytes) {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
}

// "%" is deliberately not here: opaque hosts are tested with this set alone and may keep their
// percent escapes.
bool is_forbidden_host_code_point(char32_t c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// "%" can be refused here because a domain has been percent-decoded before this test. "%2541"
// decodes once to "%41", and the "%" left over fails the host.
bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

// Makes a single pass, so decoded output is not decoded again. A "%" without two hex digits after
// it is copied as it is. The result can be any bytes, so parse_host checks it for UTF-8 before
// going on.
std::string percent_decode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == '%' && i + 2 < bytes.size() &&
            is_ascii_hex_digit(static_cast<unsigned char>(bytes[i + 1])) &&
            is_ascii_hex_digit(static_cast<unsigned char>(bytes[i + 2]))) {
            out.push_back(
                static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                                  hex_value(static_cast<unsigned char>(bytes[i + 2]))));
            i += 2;
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return out;
}

// ---- IPv4 ----

// Values above this are all equally out of range; saturating keeps long digit strings from
// overflowing.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

// The prefix picks the radix: "0x7f" is 127, "010" is 8, and a lone "0" stays decimal. "08" gives
// nullopt because 8 is not an octal digit.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        // Nothing needs to follow the prefix: "0x" alone leaves an empty text and yields 0.
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : input) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = hex_value(c);
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        if (value > kNumberCap) value = kNumberCap;
    }
    return value;
}

// Returns at least one part, even for empty text, so callers may use back() unchecked. A trailing
// dot gives an empty last part: "a.b." splits into "a", "b" and "". The parts are views and must
// not outlive the text.
std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides from the last label alone whether parse_host must read the domain as an IPv4 address.
// One trailing dot is ignored, so "1.2.3.4." counts too.
bool ends_in_a_number(std::string_view domain) {
    std::vector<std::string_view> parts = split_on_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last)
            all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
        // Plain digits count even when they are no valid number. "a.09" must be answered with
        // true, so that parse_ipv4 then fails the host instead of it passing as a name.
        if (all_digits) return true;
    }
    // Catches the hexadecimal forms, such as a last label of "0x7f", which the digit test misses.
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts. Every part but the last is one byte, counted from the top, and the
// last fills all the bytes that remain.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last of n numbers covers 5 - n bytes. For "127.1" that is 3 bytes, so the limit is 1 <<
    // 24; with four parts it is 256, with one part 1 << 32.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        // For "127.1" this adds 127 << 24 to the 1 already there, which serialize_ipv4 writes as
        // 127.0.0.1.
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) out.push_back('.');
    }
    return out;
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
    // Pieces start at zero, so those a "::" leaves out need no writing. The pieces after it are
    // stored directly behind it first and moved to the end once their number is known.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    // Index of the first piece after the "::"; absent while none has been seen.
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };

    if (at(p) == ':') {
        // A leading colon is valid only as the first half of "::".
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != kEof) {
        // Text remains although eight pieces are used up. This check also keeps the writes to
        // address[piece] below in range.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would leave the lengths of the two gaps undecided.
            if (compress) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits were read as hexadecimal before the dot showed them to be decimal, so
            // step back and read them again.
            p -= length;
            // The dotted part fills two pieces, so it can start no later than piece 6.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    const unsigned number = at(p) - '0';
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        // A further digit after a 0 means a leading zero, as in "01", which is
                        // refused here, unlike the octal reading in parse_ipv4_number.
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon must be followed by another piece or a second colon, so "1:" fails
            // while "1::" passes.
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces after the gap to the end, last one first. For "::1" compress is 1 and
        // piece is 2, so one swap exchanges address[1] with address[7] and leaves zeros between.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written "::".
    std::size_t best_start = 8;
    // Starting at 1 means a lone zero piece does not qualify. If no run does, best_start stays 8,
    // which the output loop does not reach.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        // Strictly greater, so the earlier of two equally long runs wins.
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (i == best_start) {
            // After an earlier piece its own ":" is already written, so one more completes the
            // "::"; at the start both are needed.
            out += (i == 0) ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string piece;
        unsigned v = address[i];
        do {
            // Digits come out lowest first, hence the insertion at the front. The do-while writes
            // "0" for a zero piece, and leading zeros do not appear.
            piece.insert(piece.begin(), kHex[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += piece;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---- hosts ----

// UTS #46 ToASCII with the standard's options. The hyphen and length checks have no ICU
// option of their own: their error bits are ignored instead.
std::optional<std::string> uts46_to_ascii(const std::string& domain) {
    // Opened on first use; the language makes this initialisation safe when several threads arrive
    // together. If opening fails, the null stays and every later call returns nullopt.
    static UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(
            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    if (idna == nullptr) return std::nullopt;
    constexpr std::uint32_t kIgnored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // A first guess at the size. If it is too small, ICU reports the length it needs and the
    // second attempt uses that.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        // Errors in the name are reported in info.errors and not in status, so both must be
        // tested.
        if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // An ASCII name without "xn--" labels maps to its lower case form; ICU only sees the rest.
    bool plain_ascii = true;
    for (char c : domain) plain_ascii = plain_ascii && static_cast<unsigned char>(c) < 0x80;
    if (plain_ascii) {
        for (std::string_view label : split_on_dots(domain)) {
            if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
                (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-') {
                plain_ascii = false;
            }
        }
    }
    std::string result;
    if (plain_ascii) {
        result = domain;
        for (char& c : result) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    } else {
        auto converted = uts46_to_ascii(domain);
        if (!converted) return std::nullopt;
        result = std::move(*converted);
    }
    // Mapping can remove characters: a host of just "%C2%AD", a soft hyphen, becomes empty.
    if (result.empty()) return std::nullopt;
    // Has to run on the converted name, because decoding can bring delimiters back: "a%2Fb"
    // arrives here as "a/b" and fails.
    for (char c : result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return result;
}

// Nothing is decoded or lower-cased here, and empty input gives an empty host, not a failure.
std::optional<std::string> parse_opaque_host(std::u32string_view input) {
    std::string out;
    for (char32_t c : input) {
        if (is_forbidden_host_code_point(c)) return std::nullopt;
        append_percent_encoded(out, c, EncodeSet::c0_control);
    }
    return out;
}

std::optional<std::string> parse_host(std::u32string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        // The size test keeps a lone "[" from underflowing the length in the substr below.
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    if (!special) return parse_opaque_host(input);
    const std::string domain = percent_decode(to_utf8(input));
    // A byte sequence that is not UTF-8 decodes to U+FFFD, which UTS #46 disallows.
    if (!is_valid_utf8(domain)) return std::nullopt;
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    // Tested after the ASCII conversion, so fullwidth digits that map to "127.1" are also
    // recognised as an address. Once the last label is a number, a failed IPv4 parse fails the
    // host.
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return std::nullopt;
        return serialize_ipv4(*address);
    }
    return ascii;
}

// ---- the parser ----

bool is_single_dot_segment(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Each dot may be written "." or "%2e", so the lengths to test are 2, 4 (one dot escaped) and 6
// (both escaped).
bool is_double_dot_segment(std::string_view s) {
    if (s.size() == 2) return s == "..";
    auto is_dot = [](std::string_view x) { return x == "." || x == "%2e" || x == "%2E"; };
    if (s.size() == 4)
        return (is_dot(s.substr(0, 1)) && is_dot(s.substr(1))) ||
               (is_dot(s.substr(0, 3)) && is_dot(s.substr(3)));
    if (s.size() == 6) return is_dot(s.substr(0, 3)) && is_dot(s.substr(3));
    return false;
}

enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    path_start,
    path,
    opaque_path,
};

// Each turn of the loop handles one code point in the current state. "--pointer" cancels the
// loop's increment, so the next state sees the same character again. The turn at pointer == size,
// where c is kEof, still runs, and there the states finish what they have collected.
std::optional<ParsedUrl> run_parser(std::u32string_view input) {
    ParsedUrl url;
    std::vector<std::string> segments;
    State state = State::scheme_start;
    // Shared by the authority, host and port states; each clears it before handing over.
    std::u32string buffer;
    std::string segment;
    bool special = false;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    bool finished = false;

    const auto size = static_cast<std::ptrdiff_t>(input.size());
    auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < size ? input[i] : kEof; };

    for (std::ptrdiff_t pointer = 0;; ++pointer) {
        const char32_t c = at(pointer);
        switch (state) {
            case State::scheme_start:
                // Without a base URL, a text that does not start with a scheme fails.
                if (!is_ascii_alpha(c)) return std::nullopt;
                url.scheme.push_back(static_cast<char>(ascii_lower(c)));
                state = State::scheme;
                break;

            case State::scheme:
                if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                    url.scheme.push_back(static_cast<char>(ascii_lower(c)));
                } else if (c == ':') {
                    special = is_special_scheme(url.scheme);
                    if (url.scheme == "file") return std::nullopt;
                    if (special) {
                        state = State::special_authority_slashes;
                    } else if (at(pointer + 1) == '/') {
                        state = State::path_or_authority;
                        // Skips the "/" just seen, so path_or_authority only has to look for a
                        // second one.
                        ++pointer;
                    } else {
                        url.opaque_path = true;
                        state = State::opaque_path;
                    }
                } else {
                    return std::nullopt;
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && at(pointer + 1) == '/') {
                    ++pointer;
                } else {
                    --pointer;
                }
                break;

            case State::special_authority_ignore_slashes:
                // Swallows any number of further slashes in either direction before the authority
                // starts.
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --pointer;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --pointer;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // An earlier "@" turned out to belong to the credentials, so it is put back in
                    // escaped form: "a@b@c" gives the username "a%40b" and the host "c".
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t b : buffer) {
                        // Only the first ":" separates username and password; later ones are
                        // encoded into the password.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_percent_encoded(password_token_seen ? url.password : url.username, b,
                                               EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::host:
                // Colons inside brackets belong to an IPv6 address and do not start a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, special);
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (special && c == '\\')) {
                    --pointer;
                    if (special && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, special);
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(c);
                }
                break;

            case State::port:
                if (is_ascii_digit(c)) {
                    buffer.push_back(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (special && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint64_t port = 0;
                        for (char32_t d : buffer) {
                            port = port * 10 + (d - '0');
                            // Tested at each digit, so a long port cannot overflow the sum, and
                            // leading zeros do no harm: "00080" is 80.
                            if (port > 65535) return std::nullopt;
                        }
                        if (default_port(url.scheme) != port) {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::path_start;
                    --pointer;
                } else {
                    return std::nullopt;
                }
                break;

            case State::path_start:
                if (special) {
                    state = State::path;
                    if (c != '/' && c != '\\') --pointer;
                } else if (c == '?' || c == '#') {
                    finished = true;
                } else if (c != kEof) {
                    state = State::path;
                    if (c != '/') --pointer;
                }
                break;

            case State::path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    if (is_double_dot_segment(segment)) {
                        if (!segments.empty()) segments.pop_back();
                        // A dot segment that ends the path leaves an empty one behind to keep the
                        // final slash: "/a/b/.." becomes "/a/", while "/a/../b" becomes "/b".
                        if (!slash) segments.emplace_back();
                    } else if (is_single_dot_segment(segment)) {
                        if (!slash) segments.emplace_back();
                    } else {
                        segments.push_back(segment);
                    }
                    segment.clear();
                    if (c == '?' || c == '#') finished = true;
                } else {
                    append_percent_encoded(segment, c, EncodeSet::path);
                }
                break;

            case State::opaque_path:
                if (c == '?' || c == '#') {
                    finished = true;
                } else if (c != kEof) {
                    append_percent_encoded(url.path, c, EncodeSet::c0_control);
                }
                break;
        }
        // A state that stepped the pointer back at the end of the text has brought it below size,
        // so the loop goes on and the next state gets its own turn with kEof.
        if (finished || pointer >= size) break;
    }

    // Only the scheme state can still be running here: the text ended before any ":".
    if (state == State::scheme_start || state == State::scheme) return std::nullopt;
    if (!url.opaque_path) {
        for (const std::string& s : segments) {
            url.path.push_back('/');
            url.path += s;
        }
    }
    return url;
}

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
    // Malformed bytes have to fail here, before the lossy decoding on the next line.
    if (!is_valid_utf8(text)) return std::nullopt;
    const std::u32string code_points = code_points_lossy(text);
    // Leading and trailing C0 controls and spaces go, and so does every tab and newline.
    std::size_t begin = 0;
    std::size_t end = code_points.size();
    while (begin < end && code_points[begin] <= 0x20) ++begin;
    while (end > begin && code_points[end - 1] <= 0x20) --end;
    std::u32string input;
    input.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = code_points[i];
        if (c != 0x09 && c != 0x0A && c != 0x0D) input.push_back(c);
    }
    return run_parser(input);
}

// Uses the same reader as bracketed hosts, but trims nothing: surrounding spaces or brackets make
// it fail.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_address(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    return parse_ipv6(code_points_lossy(text));
}

}  // namespace quorvel::app
