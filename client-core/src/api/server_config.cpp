/*
 * Chooses the server address the client talks to and lets it through only as a canonical https
 * origin. The environment variable goes before the address set at build time, and both pass the
 * same check.
 */
#include "quorvel/api/server_config.hpp"

#include <cstdlib>

#include "quorvel/trust/canonical.hpp"

#ifndef QUORVEL_DEFAULT_SERVER_URL
#error "QUORVEL_DEFAULT_SERVER_URL must be defined by the build"
#endif

namespace quorvel::api {

bool is_canonical_https_origin(std::string_view origin) {
    return trust::check_canonical_origin(origin).ok();
}

std::string_view default_server_base_url() { return QUORVEL_DEFAULT_SERVER_URL; }

Result<std::string> configured_server_base_url() {
    const char* env = std::getenv("QUORVEL_SERVER_URL");
    // A variable that is set but empty still counts as set: the built-in address does not replace
    // it.
    std::string value = env ? std::string(env) : std::string(default_server_base_url());
    if (!is_canonical_https_origin(value)) {
        std::string source = env ? "QUORVEL_SERVER_URL" : "the built-in server address";
        return Error(source + " \"" + value +
                     "\" is not a canonical https origin (https://host[:port], lower case, "
                     "no trailing slash)");
    }
    return value;
}

}  // namespace quorvel::api
