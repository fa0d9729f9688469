#pragma once
// Small helpers at the nlohmann boundary: stored and wire forms keep their key order.

#include <QString>

#include <nlohmann/json.hpp>

#include <string>

namespace tarnwell {

using OrderedJson = nlohmann::ordered_json;

inline std::string toUtf8(const QString& text) { return text.toStdString(); }
inline QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

// Compact text; invalid UTF-8 in strings is replaced instead of throwing.
std::string compactJson(const OrderedJson& value);
// Indented text (two spaces), invalid UTF-8 replaced.
std::string indentedJson(const OrderedJson& value, int indent = 2);

// Parses text; throws FormatException (with the byte offset when known) on malformed input,
// including a number too large for a double, and when containers nest deeper than maxDepth
// levels (the top-level value is level 1). Copying or writing a value recurses once per level,
// so readers whose result is copied or written back pass a limit.
OrderedJson parseJson(const std::string& text, int maxDepth = -1);

}  // namespace tarnwell
