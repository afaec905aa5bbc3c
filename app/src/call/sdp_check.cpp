/*
 * Checks session descriptions and ICE candidates as text and picks out the few facts a call needs.
 * A description first goes through a strict line scan, then through GStreamer's parser, and the
 * two must agree on the number of media lines before a summary is built. Candidates are split at
 * spaces and checked field by field. A separate test finds candidates whose address is not an IP
 * literal, and the description filter applies that test to each attribute line that GStreamer
 * reads as a candidate. No state is kept between calls.
 */
#include "call/sdp_check.hpp"

#include <arpa/inet.h>
#include <gst/sdp/sdp.h>

#include <charconv>
#include <memory>

namespace quorvel::call {
namespace {

// Plain range tests do not depend on the locale, and bytes outside ASCII fail them.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Folds ASCII letters only; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A decimal number of 1..max_digits digits with no sign, no blanks, at most `max`.
std::optional<std::uint64_t> read_number(std::string_view s, std::size_t max_digits,
                                         std::uint64_t max) {
    // The digit limit comes before the conversion. The longest limit used here is 10 digits, which
    // fits 64 bits easily, so only `max` decides the range. Leading zeros count as digits: with a
    // limit of 3, "096" reads as 96 and "0096" is refused.
    if (s.empty() || s.size() > max_digits) return std::nullopt;
    for (char c : s)
        if (!is_digit(c)) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
    return v;
}

// Splits at every single space, so "a  b" gives "a", "" and "b", and an empty text gives one empty
// field. The two grammar checks rely on this to notice doubled, leading or trailing spaces. The
// views point into the caller's text.
std::vector<std::string_view> split_spaces(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t sp = s.find(' ', start);
        out.push_back(s.substr(start, sp == std::string_view::npos ? sp : sp - start));
        if (sp == std::string_view::npos) break;
        start = sp + 1;
    }
    return out;
}

// Each line is "<lower-case letter>=<value>", ended by LF or CRLF.
Status check_lines(std::string_view sdp, std::size_t& media_lines) {
    // `first` stays true until a line has passed as "v=0", so after the loop it also tells that
    // the text held no usable line.
    media_lines = 0;
    bool first = true;
    std::size_t pos = 0;
    while (pos < sdp.size()) {
        std::size_t nl = sdp.find('\n', pos);
        if (nl == std::string_view::npos) nl = sdp.size();
        std::string_view line = sdp.substr(pos, nl - pos);
        // When the last line has no LF, `nl` is the text size and `pos` ends one past it, which
        // stops the loop.
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            // Only the end of the text may leave an empty line.
            if (pos < sdp.size()) return make_error("SDP: empty line");
            continue;
        }
        // Only the letter and the equals sign are required; an empty value such as "s=" passes.
        if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=')
            return make_error("SDP: malformed line");
        // The CR of a CRLF ending is already gone, so a CR found here stands inside the line. Tabs
        // are allowed.
        for (char c : line)
            if (c == '\r' || (static_cast<unsigned char>(c) < 0x20 && c != '\t'))
                return make_error("SDP: control character");
        if (first) {
            if (line != "v=0") return make_error("SDP: no version line");
            first = false;
        }
        if (line[0] == 'm') {
            // m=<media> <port>[/<count>] <proto> <fmt> ...
            const auto parts = split_spaces(line.substr(2));
            if (parts.size() < 4) return make_error("SDP: incomplete media line");
            for (auto p : parts)
                if (p.empty()) return make_error("SDP: incomplete media line");
            std::string_view port = parts[1];
            // For "9/2" the count 2 is checked first, then the port is cut to "9" and checked by
            // the same rule as a port without a count.
            if (auto slash = port.find('/'); slash != std::string_view::npos) {
                if (!read_number(port.substr(slash + 1), 5, 65535))
                    return make_error("SDP: bad media port");
                port = port.substr(0, slash);
            }
            if (!read_number(port, 5, 65535)) return make_error("SDP: bad media port");
            // The caller compares this count with the number of media sections the parser finds.
            ++media_lines;
        }
    }
    if (first) return make_error("SDP: empty description");
    return {};
}

// Lets a unique_ptr release the parsed message on every return path.
struct SdpFree {
    void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};

// "PT name/rate[/channels]" of an "a=rtpmap" value: the payload type when the codec is Opus.
std::optional<int> opus_rtpmap(std::string_view value) {
    // "111 opus/48000/2" gives 111 and "0 PCMU/8000" gives nothing. Rate and channel count are not
    // looked at, and the codec name is compared without regard to case.
    const std::size_t sp = value.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    const auto pt = read_number(value.substr(0, sp), 3, 127);
    if (!pt) return std::nullopt;
    std::string_view enc = value.substr(sp + 1);
    enc = enc.substr(0, enc.find('/'));
    if (!iequals(enc, "opus")) return std::nullopt;
    return static_cast<int>(*pt);
}

}  // namespace

Result<SdpSummary> check_session_description(std::string_view sdp) {
    // The line scan would refuse a NUL as well, but testing for it first gives it an error text of
    // its own.
    if (sdp.find('\0') != std::string_view::npos) return make_error("SDP: NUL byte");
    std::size_t media_lines = 0;
    // The scan runs before the parser because the parser is far more lenient and would accept text
    // that is no description.
    if (auto st = check_lines(sdp, media_lines); !st) return std::move(st).error();
    if (media_lines == 0) return make_error("SDP: no media line");

    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new(&raw) != GST_SDP_OK) return make_error("SDP: out of memory");
    std::unique_ptr<GstSDPMessage, SdpFree> msg(raw);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                     static_cast<guint>(sdp.size()), msg.get()) != GST_SDP_OK)
        return make_error("SDP: unreadable description");
    const guint n = gst_sdp_message_medias_len(msg.get());
    // A mismatch means the parser understood the text differently from the scan, and the summary's
    // entries would no longer line up with the m-lines.
    if (n != media_lines) return make_error("SDP: unreadable media line");

    SdpSummary out;
    for (guint i = 0; i < n; ++i) {
        const GstSDPMedia* m = gst_sdp_message_get_media(msg.get(), i);
        if (gst_sdp_media_get_media(m) == nullptr || gst_sdp_media_get_proto(m) == nullptr ||
            gst_sdp_media_formats_len(m) == 0)
            return make_error("SDP: incomplete media line");
        const gchar* mid = gst_sdp_media_get_attribute_val(m, "mid");
        // Added before the audio test below, and with an empty entry when there is no mid, so that
        // index i in `mids` is always m-line i.
        out.mids.push_back(mid ? std::optional<std::string>(mid) : std::nullopt);
        // Once an Opus payload type is found, later sections only add their mid.
        if (out.opus_payload_type || std::string_view(gst_sdp_media_get_media(m)) != "audio")
            continue;
        // Walks the rtpmap attributes in order until GStreamer returns null for an index past the
        // last one.
        for (guint a = 0;; ++a) {
            const gchar* v = gst_sdp_media_get_attribute_val_n(m, "rtpmap", a);
            if (v == nullptr) break;
            const auto pt = opus_rtpmap(v);
            if (!pt) continue;
            // The payload type must also be one the m-line offers.
            bool listed = false;
            for (guint f = 0; f < gst_sdp_media_formats_len(m); ++f) {
                const gchar* fmt = gst_sdp_media_get_format(m, f);
                // Formats are compared as numbers. One that is not a number reads as nullopt,
                // which never equals a payload type. With formats "111 0", an Opus rtpmap for 111
                // is taken, while one for 96 is passed over and the next rtpmap is tried.
                if (fmt && read_number(fmt, 3, 127) == static_cast<std::uint64_t>(*pt))
                    listed = true;
            }
            if (listed) {
                out.opus_payload_type = *pt;
                break;
            }
        }
    }
    return out;
}

namespace {

// The characters a candidate's foundation may consist of.
bool is_ice_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '/'; }

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '_' || c == '.' || c == '!' ||
              c == '%' || c == '*' || c == '+' || c == '`' || c == '\'' || c == '~'))
            return false;
    return true;
}

// An IPv4 or IPv6 literal, or a host name (which includes multicast DNS names).
bool is_address(std::string_view s) {
    // 253 characters is the longest a DNS name can be in text form.
    if (s.empty() || s.size() > 253) return false;
    bool colon = false;
    for (char c : s) {
        if (c == ':') colon = true;
        if (!(is_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == ':')) return false;
    }
    if (colon) {
        // IPv6: hex digits, ':' and an optional dotted IPv4 tail.
        for (char c : s)
            if (!(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                  c == '.'))
                return false;
        // The shortest IPv6 text is "::". This is a check of shape only; candidate_names_host
        // parses the literal properly.
        return s.size() >= 2;
    }
    // Without a colon, IPv4 literals and host names are not told apart, so "1.2.3" passes here as
    // a name.
    return s.front() != '.' && s.front() != '-';
}

}  // namespace

Status check_ice_candidate(std::string_view candidate) {
    // Must come before the prefix test, which would refuse the empty text.
    if (candidate.empty()) return {};
    std::string_view c = candidate;
    if (c.starts_with("a=")) c.remove_prefix(2);
    if (!c.starts_with("candidate:")) return make_error("ICE candidate: no candidate attribute");
    // 10 is the length of "candidate:".
    c.remove_prefix(10);
    for (char ch : c)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            return make_error("ICE candidate: control character");
    // The eight fixed fields are foundation, component, transport, priority, address, port, the
    // word "typ" and the type.
    const auto t = split_spaces(c);
    if (t.size() < 8) return make_error("ICE candidate: too few fields");
    for (auto tok : t)
        if (tok.empty()) return make_error("ICE candidate: empty field");
    if (t[0].size() > 32) return make_error("ICE candidate: bad foundation");
    for (char ch : t[0])
        if (!is_ice_char(ch)) return make_error("ICE candidate: bad foundation");
    const auto component = read_number(t[1], 3, 256);
    // The number reader allows 0, so the lower bound is tested apart; valid components are 1 to
    // 256.
    if (!component || *component == 0) return make_error("ICE candidate: bad component");
    if (!iequals(t[2], "udp") && !iequals(t[2], "tcp"))
        return make_error("ICE candidate: bad transport");
    // Ten digits could reach 9999999999, so the cap keeps the priority within 32 bits.
    if (!read_number(t[3], 10, 0xffffffffULL)) return make_error("ICE candidate: bad priority");
    if (!is_address(t[4])) return make_error("ICE candidate: bad address");
    if (!read_number(t[5], 5, 65535)) return make_error("ICE candidate: bad port");
    if (t[6] != "typ") return make_error("ICE candidate: no type");
    if (!is_token(t[7])) return make_error("ICE candidate: bad type");
    // The rest are name/value pairs: raddr, rport, tcptype, generation and extensions.
    if ((t.size() - 8) % 2 != 0) return make_error("ICE candidate: unpaired extension");
    // The even count checked above makes t[i + 1] valid: with 12 fields the pairs start at 8 and
    // 10. Names other than raddr and rport may carry any value that is not empty.
    for (std::size_t i = 8; i < t.size(); i += 2) {
        const std::string_view name = t[i], value = t[i + 1];
        if (!is_token(name)) return make_error("ICE candidate: bad extension");
        if (name == "raddr" && !is_address(value))
            return make_error("ICE candidate: bad related address");
        if (name == "rport" && !read_number(value, 5, 65535))
            return make_error("ICE candidate: bad related port");
    }
    return {};
}

namespace {

bool is_ip_literal(std::string_view s) {
    // INET6_ADDRSTRLEN counts the closing NUL, so a literal has at most 45 characters.
    if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
    // inet_pton needs a NUL-terminated string, which a view does not promise. The buffer below has
    // the IPv6 size and so also holds an IPv4 result.
    const std::string text(s);
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), address) == 1 ||
           inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace

// Works without check_ice_candidate having run first: both prefixes are optional, and short or
// oddly spaced text is still split and judged by position.
bool candidate_names_host(std::string_view candidate) {
    std::string_view c = candidate;
    if (c.starts_with("a=")) c.remove_prefix(2);
    if (c.starts_with("candidate:")) c.remove_prefix(10);
    // The fields as the element splits them: the fifth is the address.
    const auto t = split_spaces(c);
    // With fewer than five fields there is no address to judge. An empty fifth field is not a
    // literal, so it counts as a name.
    if (t.size() > 4 && !is_ip_literal(t[4])) return true;
    // The bound on i + 1 skips a last name that has no value.
    for (std::size_t i = 8; i + 1 < t.size(); i += 2)
        if (t[i] == "raddr" && !is_ip_literal(t[i + 1])) return true;
    return false;
}

namespace {

struct SdpAttribute {
    std::string key;
    std::string value;
};

// One "a=" line as GStreamer's SDP reader takes it, the reader every description the
// element gets goes through. Its idea of an attribute is wider than the grammar's (it skips
// blanks and tabs before the name, so "a= candidate:..." is a candidate to it): what the
// element will do with a line is decided on what that reader makes of it.
std::optional<SdpAttribute> read_attribute_line(std::string_view line) {
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new(&raw) != GST_SDP_OK) return std::nullopt;
    std::unique_ptr<GstSDPMessage, SdpFree> msg(raw);
    // A lone "a=" line, with no m-line before it, becomes an attribute of the session itself, so
    // it is looked up on the message and not on a media section.
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(line.data()),
                                     static_cast<guint>(line.size()), msg.get()) != GST_SDP_OK ||
        gst_sdp_message_attributes_len(msg.get()) != 1)
        return std::nullopt;
    const GstSDPAttribute* a = gst_sdp_message_get_attribute(msg.get(), 0);
    // The strings belong to the message, which is freed on return, so they are copied.
    return SdpAttribute{a->key ? a->key : "", a->value ? a->value : ""};
}

}  // namespace

std::string without_host_name_candidates(std::string_view sdp) {
    std::string out;
    out.reserve(sdp.size());
    std::size_t pos = 0;
    while (pos < sdp.size()) {
        std::size_t end = sdp.find('\n', pos);
        // `end` lies past the LF, so a kept line is copied with its original ending and the rest
        // of the description stays byte for byte the same.
        end = end == std::string_view::npos ? sdp.size() : end + 1;
        const std::string_view line = sdp.substr(pos, end - pos);
        pos = end;
        std::string_view text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        if (text.starts_with("a=")) {
            const auto attribute = read_attribute_line(text);
            // The reader has already taken "candidate" off as the key, so the value starts at the
            // foundation; candidate_names_host accepts it without the prefix.
            if (attribute && iequals(attribute->key, "candidate") &&
                candidate_names_host(attribute->value))
                continue;
        }
        out.append(line);
    }
    return out;
}

}  // namespace quorvel::call
