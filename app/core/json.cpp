#include "app/core/json.h"

#include "app/core/checked_number.h"
#include "app/core/errors.h"

#include <cstdint>
#include <limits>

namespace tarnwell {

std::optional<qint64> wholeNumber(const OrderedJson& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<qint64>::max())) return std::nullopt;
        return qint64(number);
    }
    if (value.is_number_integer()) return value.get<qint64>();
    if (value.is_number_float()) return int64FromDouble(value.get<double>());
    return std::nullopt;
}

std::string compactJson(const OrderedJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string indentedJson(const OrderedJson& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A scan of the text, because nlohmann's callback parser walks the whole enclosing array after
// every value it keeps, which is quadratic in the length of long arrays of objects.
void requireJsonNestingWithin(std::string_view text, int maxDepth) {
    int depth = 0;
    JsonStringScan strings;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (strings.inString(c)) continue;
        if (c == '{' || c == '[') {
            if (++depth > maxDepth)
                throw FormatException(QStringLiteral("JSON nests deeper than %1 levels").arg(maxDepth), qsizetype(i));
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
}

void throwFormatException(const nlohmann::json::exception& error) {
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error))
        throw FormatException(QString::fromUtf8(parse->what()), static_cast<qsizetype>(parse->byte));
    // A number out of the range of a double ("1e400") is nlohmann's out_of_range.
    throw FormatException(QString::fromUtf8(error.what()));
}

OrderedJson parseJson(const std::string& text, int maxDepth) {
    try {
        if (maxDepth >= 0) requireJsonNestingWithin(text, maxDepth);
        return OrderedJson::parse(text);
    } catch (const nlohmann::json::exception& error) {
        throwFormatException(error);
    }
}

}  // namespace tarnwell
