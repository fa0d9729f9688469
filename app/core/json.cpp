#include "app/core/json.h"

#include "app/core/checked_number.h"
#include "app/core/errors.h"

#include <cstdint>
#include <istream>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <vector>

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

std::string compactJson(const ReadJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string indentedJson(const OrderedJson& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

JsonTooDeep::JsonTooDeep(int maxDepth, qsizetype offset)
    : FormatException(QStringLiteral("JSON nests deeper than %1 levels").arg(maxDepth), offset), maxDepth_(maxDepth) {}

// A scan of the text, because nlohmann's callback parser walks the whole enclosing array after
// every value it keeps, which is quadratic in the length of long arrays of objects.
void requireJsonNestingWithin(std::string_view text, int maxDepth) {
    int depth = 0;
    JsonStringScan strings;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (strings.inString(c)) continue;
        if (c == '{' || c == '[') {
            if (++depth > maxDepth) throw JsonTooDeep(maxDepth, qsizetype(i));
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

void requireNoNulByte(std::string_view text) {
    if (const size_t at = text.find('\0'); at != std::string_view::npos)
        throw FormatException(QStringLiteral("The JSON text holds a NUL byte"), qsizetype(at));
}

namespace {

// Builds either form from nlohmann's events: each value is put in place once, where the callback
// parser would walk the enclosing container again after every value it keeps, and where an
// ordered object would check every earlier key on each insert.
template <class Json>
class JsonBuilder {
public:
    JsonBuilder(Json& root, const JsonReadLimits& limits) : root_(root), limits_(limits) {}

    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool value) { return put(value) != nullptr; }
    bool number_integer(typename Json::number_integer_t value) { return put(value) != nullptr; }
    bool number_unsigned(typename Json::number_unsigned_t value) { return put(value) != nullptr; }
    bool number_float(typename Json::number_float_t value, const std::string&) { return put(value) != nullptr; }
    bool string(std::string& value) { return put(std::move(value)) != nullptr; }
    bool binary(typename Json::binary_t& value) { return put(Json::binary(std::move(value))) != nullptr; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& key) {
        count();
        key_ = std::move(key);
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& error) {
        throw FormatException(QString::fromUtf8(error.what()), qsizetype(position));
    }

private:
    static constexpr bool kOrdered = std::is_same_v<Json, OrderedJson>;
    struct Open {
        Json* value;
        std::unordered_map<std::string, std::size_t> keys;  // ordered objects: where each key lies
    };

    void count() {
        ++values_;
        if (limits_.maxValues >= 0 && values_ > limits_.maxValues)
            throw FormatException(QStringLiteral("JSON holds more than %1 values").arg(limits_.maxValues));
        if (limits_.stop && values_ % 65536 == 0 && limits_.stop()) throw Canceled(QStringLiteral("reading stopped"));
    }
    template <class Value>
    Json* put(Value&& value) {
        count();
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Open& container = open_.back();
        if (container.value->is_array()) {
            auto& elements = container.value->template get_ref<typename Json::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        auto& members = container.value->template get_ref<typename Json::object_t&>();
        // A repeated key keeps its last value, as nlohmann's own reader does (in its first place).
        if constexpr (kOrdered) {
            const auto [at, added] = container.keys.try_emplace(key_, members.size());
            if (added) {
                auto& list = static_cast<typename Json::object_t::Container&>(members);
                list.emplace_back(std::move(key_), Json(std::forward<Value>(value)));
                return &list.back().second;
            }
            Json& slot = members.begin()[std::ptrdiff_t(at->second)].second;
            slot = Json(std::forward<Value>(value));
            return &slot;
        } else {
            Json& slot = members[key_];
            slot = Json(std::forward<Value>(value));
            return &slot;
        }
    }
    // An open container is the last member of its parent, or the slot of a repeated key, which
    // moves no further until it closes, so the pointer stays valid.
    bool open(Json empty) {
        if (int(open_.size()) >= limits_.maxDepth) throw JsonTooDeep(limits_.maxDepth, -1);
        Json* value = put(std::move(empty));
        open_.push_back({value, {}});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    const JsonReadLimits& limits_;
    std::vector<Open> open_;
    std::string key_;
    qint64 values_ = 0;
};

template <class Json, class Parse>
Json readJsonWith(const JsonReadLimits& limits, Parse parse) {
    Json root;
    JsonBuilder<Json> builder(root, limits);
    try {
        parse(builder);
    } catch (const nlohmann::json::exception& error) {
        throwFormatException(error);
    }
    return root;
}

}  // namespace

ReadJson readJson(std::string_view text, const JsonReadLimits& limits) {
    requireNoNulByte(text);
    return readJsonWith<ReadJson>(limits,
                                  [&](auto& builder) { ReadJson::sax_parse(text.begin(), text.end(), &builder); });
}

ReadJson readJson(std::istream& text, const JsonReadLimits& limits) {
    return readJsonWith<ReadJson>(limits, [&](auto& builder) { ReadJson::sax_parse(text, &builder); });
}

OrderedJson parseJson(const std::string& text, int maxDepth) {
    requireNoNulByte(text);
    requireJsonNestingWithin(text, maxDepth);
    return readJsonWith<OrderedJson>(
        {maxDepth, -1, {}}, [&](auto& builder) { OrderedJson::sax_parse(text.begin(), text.end(), &builder); });
}

}  // namespace tarnwell
