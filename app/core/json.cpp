#include "app/core/json.h"

#include "app/core/errors.h"

namespace tarnwell {

std::string compactJson(const OrderedJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string indentedJson(const OrderedJson& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

OrderedJson parseJson(const std::string& text) {
    try {
        return OrderedJson::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw FormatException(QString::fromUtf8(e.what()), static_cast<qsizetype>(e.byte));
    }
}

}  // namespace tarnwell
