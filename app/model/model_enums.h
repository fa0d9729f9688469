#pragma once
// The enumerations of the map model. Each value is stored and logged by its name, spelled exactly as
// declared; name(), fromName<E>() and enumValues<E>() all read the one table per enumeration below.

#include <QLatin1String>
#include <QString>
#include <QStringView>

#include <array>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tarnwell {

enum class NodeShape { fork, oval, bubble, roundRect, diamond, parallelogram, hexagon, callout };
enum class EdgeStyleType { linear, bezier, sharp, hidden };
enum class DashPattern { solid, dashed, dotted, closeDots };
enum class ArrowType { none, defaultArrow, circle, square };
enum class ArrowLinkShape { cubicCurve, straight, linearPath };
enum class CloudShape { arc, roundRect, rect, star };
enum class NodeType { normal, callout, summary, floating };
enum class PositionSide { topOrLeft, bottomOrRight };
enum class TextAlign { left, center, right };
enum class SourceFormat { freeplane, xmind, native };

// EnumTable<E>::typeName and EnumTable<E>::entries: every value with its name, in declaration order.
// Declared with TW_ENUM_TABLE(Enum, {Enum::value, "value"}, ...) at namespace scope in tarnwell.
template <typename E>
struct EnumTable;

#define TW_ENUM_TABLE(Enum, ...)                                                                         \
    template <>                                                                                          \
    struct EnumTable<Enum> {                                                                             \
        static constexpr std::string_view typeName = #Enum;                                              \
        static constexpr auto entries = std::to_array<std::pair<Enum, std::string_view>>({__VA_ARGS__}); \
    };

TW_ENUM_TABLE(NodeShape, {NodeShape::fork, "fork"}, {NodeShape::oval, "oval"}, {NodeShape::bubble, "bubble"},
              {NodeShape::roundRect, "roundRect"}, {NodeShape::diamond, "diamond"},
              {NodeShape::parallelogram, "parallelogram"}, {NodeShape::hexagon, "hexagon"},
              {NodeShape::callout, "callout"})
TW_ENUM_TABLE(EdgeStyleType, {EdgeStyleType::linear, "linear"}, {EdgeStyleType::bezier, "bezier"},
              {EdgeStyleType::sharp, "sharp"}, {EdgeStyleType::hidden, "hidden"})
TW_ENUM_TABLE(DashPattern, {DashPattern::solid, "solid"}, {DashPattern::dashed, "dashed"},
              {DashPattern::dotted, "dotted"}, {DashPattern::closeDots, "closeDots"})
TW_ENUM_TABLE(ArrowType, {ArrowType::none, "none"}, {ArrowType::defaultArrow, "defaultArrow"},
              {ArrowType::circle, "circle"}, {ArrowType::square, "square"})
TW_ENUM_TABLE(ArrowLinkShape, {ArrowLinkShape::cubicCurve, "cubicCurve"}, {ArrowLinkShape::straight, "straight"},
              {ArrowLinkShape::linearPath, "linearPath"})
TW_ENUM_TABLE(CloudShape, {CloudShape::arc, "arc"}, {CloudShape::roundRect, "roundRect"}, {CloudShape::rect, "rect"},
              {CloudShape::star, "star"})
TW_ENUM_TABLE(NodeType, {NodeType::normal, "normal"}, {NodeType::callout, "callout"}, {NodeType::summary, "summary"},
              {NodeType::floating, "floating"})
TW_ENUM_TABLE(PositionSide, {PositionSide::topOrLeft, "topOrLeft"}, {PositionSide::bottomOrRight, "bottomOrRight"})
TW_ENUM_TABLE(TextAlign, {TextAlign::left, "left"}, {TextAlign::center, "center"}, {TextAlign::right, "right"})
TW_ENUM_TABLE(SourceFormat, {SourceFormat::freeplane, "freeplane"}, {SourceFormat::xmind, "xmind"},
              {SourceFormat::native, "native"})

// An enumeration with a name table; other areas declare theirs with TW_ENUM_TABLE too.
template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumTable<E>::entries; };

// The stored name of a value, e.g. "roundRect".
template <NamedEnum E>
constexpr std::string_view nameView(E value) {
    for (const auto& [entry, entryName] : EnumTable<E>::entries)
        if (entry == value) return entryName;
    return {};
}

template <NamedEnum E>
QString name(E value) {
    // Made once per value and shared from then on: a name is written into every row stored.
    static const auto names = [] {
        std::array<QString, EnumTable<E>::entries.size()> made;
        for (std::size_t i = 0; i < made.size(); ++i) {
            const std::string_view text = EnumTable<E>::entries[i].second;
            made[i] = QLatin1String(text.data(), static_cast<qsizetype>(text.size()));
        }
        return made;
    }();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (EnumTable<E>::entries[i].first == value) return names[i];
    return {};
}

// The printable form, e.g. "NodeShape.roundRect".
template <NamedEnum E>
QString printableName(E value) {
    const std::string_view type = EnumTable<E>::typeName;
    return QLatin1String(type.data(), static_cast<qsizetype>(type.size())) + QLatin1Char('.') + name(value);
}

// Exact, case-sensitive lookup; nothing for a name that matches no value.
template <NamedEnum E>
constexpr std::optional<E> fromName(std::string_view text) {
    for (const auto& [entry, entryName] : EnumTable<E>::entries)
        if (entryName == text) return entry;
    return std::nullopt;
}

template <NamedEnum E>
std::optional<E> fromName(QStringView text) {
    for (const auto& [entry, entryName] : EnumTable<E>::entries)
        if (text == QLatin1String(entryName.data(), static_cast<qsizetype>(entryName.size()))) return entry;
    return std::nullopt;
}

// Every value in declaration order.
template <NamedEnum E>
constexpr auto enumValues() {
    std::array<E, EnumTable<E>::entries.size()> values{};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = EnumTable<E>::entries[i].first;
    return values;
}

}  // namespace tarnwell
