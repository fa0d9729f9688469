#pragma once
// Checked reading of downloaded JSON: a missing key or a value of another type is answered as none
// (or as the data error the caller asks for), never by indexing a const value or an unchecked get.

#include "app/core/errors.h"
#include "app/core/json.h"

#include <QString>

#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tarnwell {

// Decoded data files are shared by the caches and the readers without copying.
using JsonValue = std::shared_ptr<const ReadJson>;

// The helpers read either form: downloaded data (ReadJson) and the arguments and settings that
// keep their key order (OrderedJson).
template <class Json>
concept JsonForm = std::is_same_v<Json, ReadJson> || std::is_same_v<Json, OrderedJson>;

// The member under key, or null when value is not an object or lacks the key.
template <JsonForm Json>
const Json* jsonMember(const Json* value, std::string_view key) {
    if (!value || !value->is_object()) return nullptr;
    const auto found = value->find(key);
    return found == value->end() ? nullptr : &*found;
}
template <JsonForm Json>
const Json* jsonMember(const Json& value, std::string_view key) {
    return jsonMember(&value, key);
}

template <JsonForm Json>
const Json* jsonObject(const Json* value) {
    return value && value->is_object() ? value : nullptr;
}
template <JsonForm Json>
const Json* jsonList(const Json* value) {
    return value && value->is_array() ? value : nullptr;
}

template <JsonForm Json>
std::optional<QString> jsonText(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return fromUtf8(value->template get_ref<const std::string&>());
}

// Integers that fit in 64 signed bits; anything else is none.
template <JsonForm Json>
std::optional<qint64> jsonInteger(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto number = value->template get<quint64>();
        if (number > quint64(std::numeric_limits<qint64>::max())) return std::nullopt;
        return qint64(number);
    }
    if (value->is_number_integer()) return value->template get<qint64>();
    return std::nullopt;
}

template <JsonForm Json>
std::optional<double> jsonNumber(const Json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    return value->template get<double>();
}

[[noreturn]] inline void paperDataError(const QString& what) {
    throw FormatException(QStringLiteral("paper data: ") + what);
}

// Absent gives none; present but of another type is a data error.
template <JsonForm Json>
std::optional<QString> optionalText(const Json* value, const char* what) {
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) paperDataError(QLatin1String(what) + QStringLiteral(" is not a text"));
    return jsonText(value);
}
template <JsonForm Json>
std::optional<qint64> optionalInteger(const Json* value, const char* what) {
    if (!value || value->is_null()) return std::nullopt;
    const auto number = jsonInteger(value);
    if (!number) paperDataError(QLatin1String(what) + QStringLiteral(" is not an integer"));
    return number;
}
template <JsonForm Json>
std::optional<double> optionalNumber(const Json* value, const char* what) {
    if (!value || value->is_null()) return std::nullopt;
    const auto number = jsonNumber(value);
    if (!number) paperDataError(QLatin1String(what) + QStringLiteral(" is not a number"));
    return number;
}
// Absent gives null; present but not a list is a data error.
template <JsonForm Json>
const Json* optionalList(const Json* value, const char* what) {
    if (!value || value->is_null()) return nullptr;
    if (!value->is_array()) paperDataError(QLatin1String(what) + QStringLiteral(" is not a list"));
    return value;
}

}  // namespace tarnwell
