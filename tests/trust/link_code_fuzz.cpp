// libFuzzer target over the manual link code reader: whatever it accepts must be the
// canonical text of the values it returns, up to letter case and dashes after the prefix.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quorvel/trust/link_code.hpp"

using namespace quorvel::trust;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

std::string folded(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '-') continue;
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto code = parse_manual_link_code(text);
    if (!code.ok()) {
        require(!code.error().message().empty());
        return 0;
    }
    auto built =
        build_manual_link_code(code->origin, code->account_id, code->link_id, code->capability);
    require(built.ok());
    require(folded(*built) == folded(text));
    auto again = parse_manual_link_code(*built);
    require(again.ok() && *again == *code);
    return 0;
}
