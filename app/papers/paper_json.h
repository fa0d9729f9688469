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

namespace tarnwell {

// Decoded data files are shared by the caches and the readers without copying.
using JsonValue = std::shared_ptr<const OrderedJson>;

// The member under key, or null when value is not an object or lacks the key.
inline const OrderedJson* jsonMember(const OrderedJson* value, std::string_view key) {
    if (!value || !value->is_object()) return nullptr;
    const auto found = value->find(key);
    return found == value->end() ? nullptr : &*found;
}
inline const OrderedJson* jsonMember(const OrderedJson& value, std::string_view key) { return jsonMember(&value, key); }

inline const OrderedJson* jsonObject(const OrderedJson* value) {
    return value && value->is_object() ? value : nullptr;
}
inline const OrderedJson* jsonList(const OrderedJson* value) { return value && value->is_array() ? value : nullptr; }

inline std::optional<QString> jsonText(const OrderedJson* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return fromUtf8(value->get_ref<const std::string&>());
}

// Integers that fit in 64 signed bits; anything else is none.
inline std::optional<qint64> jsonInteger(const OrderedJson* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto number = value->get<quint64>();
        if (number > quint64(std::numeric_limits<qint64>::max())) return std::nullopt;
        return qint64(number);
    }
    if (value->is_number_integer()) return value->get<qint64>();
    return std::nullopt;
}

inline std::optional<double> jsonNumber(const OrderedJson* value) {
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

[[noreturn]] inline void paperDataError(const QString& what) {
    throw FormatException(QStringLiteral("paper data: ") + what);
}

// Absent gives none; present but of another type is a data error.
inline std::optional<QString> optionalText(const OrderedJson* value, const char* what) {
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) paperDataError(QLatin1String(what) + QStringLiteral(" is not a text"));
    return jsonText(value);
}
inline std::optional<qint64> optionalInteger(const OrderedJson* value, const char* what) {
    if (!value || value->is_null()) return std::nullopt;
    const auto number = jsonInteger(value);
    if (!number) paperDataError(QLatin1String(what) + QStringLiteral(" is not an integer"));
    return number;
}
inline std::optional<double> optionalNumber(const OrderedJson* value, const char* what) {
    if (!value || value->is_null()) return std::nullopt;
    const auto number = jsonNumber(value);
    if (!number) paperDataError(QLatin1String(what) + QStringLiteral(" is not a number"));
    return number;
}
// Absent gives null; present but not a list is a data error.
inline const OrderedJson* optionalList(const OrderedJson* value, const char* what) {
    if (!value || value->is_null()) return nullptr;
    if (!value->is_array()) paperDataError(QLatin1String(what) + QStringLiteral(" is not a list"));
    return value;
}

}  // namespace tarnwell
