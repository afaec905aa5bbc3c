#include "markdown/link_check.hpp"

#include <QString>
#include <QUrl>

#include <string>

#include "markdown/markdown_render.hpp"
#include "quorvel/base/utf8.hpp"

namespace quorvel::app {

std::optional<std::string_view> link_text_to_parse(std::string_view link) {
    const auto trimmed = trim_white_space(link);
    if (!trimmed || trimmed->empty()) return std::nullopt;
    std::size_t pos = 0;
    while (pos < trimmed->size()) {
        const auto c = next_code_point(*trimmed, pos);
        if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return std::nullopt;
    }
    return trimmed;
}

bool link_target_allowed(const ParsedUrl& url) {
    if (url.scheme == "http" || url.scheme == "https") {
        return url.host.has_value() && url.username.empty() && url.password.empty();
    }
    if (url.scheme == "mailto") {
        return !url.path.empty() && url.path.find('@') != std::string::npos;
    }
    return false;
}

bool qt_reads_link_alike(std::string_view text, const ParsedUrl& url) {
    // The window hands the link text to Qt, which reads it leniently; a text that Qt splits
    // differently (a backslash before an "@", a scheme without "//", ...) is refused rather
    // than opened as something other than what was checked.
    const QUrl qt(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                  QUrl::TolerantMode);
    if (!qt.isValid()) return false;
    if (qt.scheme().toLower().toStdString() != url.scheme) return false;
    if (!qt.userName(QUrl::FullyEncoded).isEmpty() || !qt.password(QUrl::FullyEncoded).isEmpty()) {
        return false;
    }
    const std::string qt_host = qt.host(QUrl::FullyEncoded).toLower().toStdString();
    const std::string host = url.host.value_or(std::string());
    if (host.size() >= 2 && host.front() == '[') {
        // Qt and the standard write some IPv6 addresses differently; compare the addresses.
        const auto ours = parse_ipv6_address(std::string_view(host).substr(1, host.size() - 2));
        const auto theirs = parse_ipv6_address(qt_host);
        return ours && theirs && *ours == *theirs;
    }
    return qt_host == host;
}

bool check_external_link(std::string_view link) {
    const auto text = link_text_to_parse(link);
    if (!text) return false;
    const auto url = parse_absolute_url(*text);
    if (!url || !link_target_allowed(*url)) return false;
    return qt_reads_link_alike(*text, *url);
}

}  // namespace quorvel::app
