#pragma once
// Text crossing between Qt (UTF-16) and the backend (UTF-8).

#include <QString>

#include <string>
#include <string_view>

namespace quorvel::app {

// UTF-8 of a QString. An unpaired surrogate becomes U+FFFD (QString::toUtf8 would
// write "?" instead, silently changing the text the user typed).
std::string utf8_from_qstring(const QString& text);

// QString of UTF-8 text; malformed sequences become U+FFFD.
QString qstring_from_utf8(std::string_view text);

}  // namespace quorvel::app
