#include "app/core/json.h"

#include "app/core/errors.h"

namespace tarnwell {

std::string compactJson(const OrderedJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string indentedJson(const OrderedJson& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

OrderedJson parseJson(const std::string& text, int maxDepth) {
    try {
        if (maxDepth < 0) return OrderedJson::parse(text);
        // The callback sees the number of enclosing containers of each value as it is read, so
        // the parse stops at the first level too deep instead of building the whole tree.
        const auto limitDepth = [maxDepth](int depth, OrderedJson::parse_event_t event, OrderedJson&) {
            const bool opens =
                event == OrderedJson::parse_event_t::object_start || event == OrderedJson::parse_event_t::array_start;
            if (opens && depth >= maxDepth)
                throw FormatException(QStringLiteral("JSON nests deeper than %1 levels").arg(maxDepth));
            return true;
        };
        return OrderedJson::parse(text, limitDepth);
    } catch (const nlohmann::json::parse_error& e) {
        throw FormatException(QString::fromUtf8(e.what()), static_cast<qsizetype>(e.byte));
    } catch (const nlohmann::json::exception& e) {
        // A number out of the range of a double ("1e400") is nlohmann's out_of_range.
        throw FormatException(QString::fromUtf8(e.what()));
    }
}

}  // namespace tarnwell
