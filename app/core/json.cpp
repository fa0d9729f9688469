#include "app/core/json.h"

#include "app/core/checked_number.h"
#include "app/core/errors.h"

#include <cstdint>
#include <istream>
#include <limits>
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

namespace {

// Builds the read form from nlohmann's events: each value is put in place once, where the callback
// parser would walk the enclosing container again after every value it keeps.
class ReadJsonBuilder {
public:
    ReadJsonBuilder(ReadJson& root, const JsonReadLimits& limits) : root_(root), limits_(limits) {}

    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool value) { return put(value) != nullptr; }
    bool number_integer(ReadJson::number_integer_t value) { return put(value) != nullptr; }
    bool number_unsigned(ReadJson::number_unsigned_t value) { return put(value) != nullptr; }
    bool number_float(ReadJson::number_float_t value, const std::string&) { return put(value) != nullptr; }
    bool string(std::string& value) { return put(std::move(value)) != nullptr; }
    bool binary(ReadJson::binary_t& value) { return put(ReadJson::binary(std::move(value))) != nullptr; }
    bool start_object(std::size_t) { return open(ReadJson::object()); }
    bool start_array(std::size_t) { return open(ReadJson::array()); }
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
    void count() {
        ++values_;
        if (limits_.maxValues >= 0 && values_ > limits_.maxValues)
            throw FormatException(QStringLiteral("JSON holds more than %1 values").arg(limits_.maxValues));
        if (limits_.stop && values_ % 65536 == 0 && limits_.stop()) throw Canceled(QStringLiteral("reading stopped"));
    }
    template <class Value>
    ReadJson* put(Value&& value) {
        count();
        if (open_.empty()) {
            root_ = ReadJson(std::forward<Value>(value));
            return &root_;
        }
        ReadJson& container = *open_.back();
        if (container.is_array()) {
            auto& elements = container.get_ref<ReadJson::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        // A repeated key keeps its last value, as nlohmann's own reader does.
        ReadJson& slot = container.get_ref<ReadJson::object_t&>()[key_];
        slot = ReadJson(std::forward<Value>(value));
        return &slot;
    }
    // An open container is the last member of its parent, which grows no further until it closes,
    // so the pointer stays valid.
    bool open(ReadJson empty) {
        if (limits_.maxDepth >= 0 && int(open_.size()) >= limits_.maxDepth)
            throw FormatException(QStringLiteral("JSON nests deeper than %1 levels").arg(limits_.maxDepth));
        open_.push_back(put(std::move(empty)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    ReadJson& root_;
    const JsonReadLimits& limits_;
    std::vector<ReadJson*> open_;
    std::string key_;
    qint64 values_ = 0;
};

template <class Parse>
ReadJson readJsonWith(const JsonReadLimits& limits, Parse parse) {
    ReadJson root;
    ReadJsonBuilder builder(root, limits);
    try {
        parse(builder);
    } catch (const nlohmann::json::exception& error) {
        throwFormatException(error);
    }
    return root;
}

}  // namespace

ReadJson readJson(std::string_view text, const JsonReadLimits& limits) {
    return readJsonWith(limits, [&](ReadJsonBuilder& builder) { ReadJson::sax_parse(text.begin(), text.end(), &builder); });
}

ReadJson readJson(std::istream& text, const JsonReadLimits& limits) {
    return readJsonWith(limits, [&](ReadJsonBuilder& builder) { ReadJson::sax_parse(text, &builder); });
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
