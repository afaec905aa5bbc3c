// Fuzzes the readers of outside trust data. The first input byte picks the reader;
// each round trip that must hold is checked, and any crash or sanitizer report is
// a finding.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/trust/canonical.hpp"
#include "quorvel/trust/chain.hpp"
#include "quorvel/trust/display_name.hpp"
#include "quorvel/trust/roster_snapshot.hpp"
#include "quorvel/trust/transition.hpp"

using namespace quorvel::trust;
using quorvel::ByteView;
using quorvel::encode_base64url;

namespace {

// Calls abort directly instead of using assert, so the checks also run when NDEBUG is defined. The
// fuzzer sees the abort as a crash and keeps the input.
void require(bool condition) {
    if (!condition) std::abort();
}

// Counts the bytes that do not have the form 10xxxxxx, which is one per character in well-formed
// UTF-8. For example, D0 96 D0 96 counts as 2.
std::size_t count_scalars(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace

// The entry point libFuzzer calls for each input. Inputs that a reader refuses are normal and end
// quietly; the round trips are required only after a reader has accepted its input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The remainder maps every byte value to one of the eight cases, so byte 9 selects case 1 and
    // no input is wasted on an unknown mode.
    const std::uint8_t mode = data[0] % 8;
    ByteView body(data + 1, size - 1);
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());

    switch (mode) {
        case 0: {  // raw transition bytes
            auto parsed = parse_transition(body);
            if (parsed.ok()) {
                auto again = encode_transition(*parsed);
                // The sizes are compared first because this form of std::equal reads as many bytes
                // from body as again holds, and would run past the end of a shorter body.
                require(ByteView(again).size() == body.size() &&
                        std::equal(again.begin(), again.end(), body.begin()));
                // The signature is value-initialised, so the outcome of verifying is ignored. The
                // two calls only have to finish without a crash.
                TransitionElement element{*parsed, {}};
                (void)verify_transition(element);
                (void)hash_transition(element);
            }
            break;
        }
        case 1: {  // wire texts "signed_bytes signature"
            std::size_t space = text.find(' ');
            // Without a space the position is npos, so a takes the whole text and b is empty.
            std::string_view a = text.substr(0, space);
            std::string_view b = space == std::string_view::npos ? "" : text.substr(space + 1);
            auto element = decode_trust_transition(a, b);
            if (element.ok()) {
                // The re-encoded texts must equal the input exactly, so no second spelling of the
                // same bytes may be accepted.
                require(encode_base64url(encode_transition(*element)) == a);
                require(encode_base64url(element->signature) == b);
                (void)verify_transition(*element);
            }
            break;
        }
        case 2: {  // delivery key bundle
            auto bundle = parse_delivery_key_bundle(body);
            if (bundle.ok()) {
                auto again = encode_delivery_key_bundle(*bundle);
                require(std::equal(again.begin(), again.end(), body.begin(), body.end()));
            }
            break;
        }
        case 3: {  // origin
            auto origin = check_canonical_origin(text);
            if (origin.ok()) {
                // An accepted origin comes back unchanged: the function checks the form and does
                // not normalise. Whatever it accepts must also be hashable.
                require(*origin == text);
                require(hash_origin(text).ok());
            }
            break;
        }
        case 4: {  // byte field with an expected length from the next byte
            if (body.empty()) break;
            // The expected length ranges from 0 to 255, and the field begins after this byte, so
            // the length byte is not decoded itself.
            std::size_t expected = body[0];
            std::string_view field = text.substr(1);
            auto decoded = decode_base64url_canonical(field, expected);
            if (decoded.ok()) {
                require(decoded->size() == expected);
                require(encode_base64url(*decoded) == field);
            }
            break;
        }
        case 5: {  // display names
            if (body.empty()) break;
            std::size_t max = body[0];
            std::string out = sanitize_display_name(text.substr(1), max);
            require(!out.empty());
            // The fallback is exempt because it can be longer than the limit; with a limit of 0 it
            // is the only possible result.
            require(out == kUnknownDeviceName || count_scalars(out) <= max);
            // Only the start is checked, since the cut may leave a space at the end.
            require(out.front() != ' ');
            (void)strip_invisible_characters(text);
            break;
        }
        case 6: {  // a stored chain: rows of 279 + 64 bytes, then a pin from the head
            std::vector<TransitionElement> chain;
            constexpr std::size_t kRow = kTransitionSize + kSignatureSize;
            // Stops after eight rows to bound the signature work, and ignores leftover bytes that
            // do not fill a row. A body shorter than one row gives an empty chain, which the
            // verifier refuses.
            for (std::size_t off = 0; off + kRow <= body.size() && chain.size() < 8; off += kRow) {
                auto row = read_stored_transition_row(body.subspan(off, kTransitionSize),
                                                      body.subspan(off + kTransitionSize, 64));
                if (!row.ok()) return 0;
                chain.push_back(*row);
            }
            auto roster = verify_trust_chain(chain, std::nullopt);
            if (roster.ok()) {
                // A chain must pass a pin taken from its own head, because sequence, epoch and
                // hash are then equal.
                require(verify_trust_chain(chain, roster->checkpoint).ok());
                require(count_active_devices(roster->devices) <= kMaxActiveDevices);
            }
            break;
        }
        case 7: {  // a stored roster snapshot text
            auto roster = read_verified_roster(text);
            if (roster.ok()) {
                std::string written = write_verified_roster(*roster);
                auto again = read_verified_roster(written);
                // The input text need not equal the written one. What must hold is that writing
                // and reading back gives the same roster, and that a second write gives the same
                // text.
                require(again.ok() && *again == *roster);
                require(write_verified_roster(*again) == written);
            }
            break;
        }
    }
    return 0;
}
