/*
 * Pins the texts under which the model enumerations are stored, together with their declaration
 * order. Each expected list is compared with what enumValues yields, so a renamed, added, dropped
 * or moved value fails at once. The other tests send names back through fromName, show that near
 * misses find nothing, and check the separate printable form.
 */
#include "app/model/model_enums.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// The result follows the order of enumValues, so comparing it with a literal list checks order and
// count along with spelling.
template <typename E>
QStringList allNames() {
    QStringList names;
    for (E value : enumValues<E>()) names.append(name(value));
    return names;
}

TEST(ModelEnums, ValuesComeInDeclarationOrderWithTheirStoredNames) {
    EXPECT_EQ(allNames<NodeShape>(),
              QStringList({"fork", "oval", "bubble", "roundRect", "diamond", "parallelogram", "hexagon", "callout"}));
    EXPECT_EQ(allNames<EdgeStyleType>(), QStringList({"linear", "bezier", "sharp", "hidden"}));
    EXPECT_EQ(allNames<DashPattern>(), QStringList({"solid", "dashed", "dotted", "closeDots"}));
    EXPECT_EQ(allNames<ArrowType>(), QStringList({"none", "defaultArrow", "circle", "square"}));
    EXPECT_EQ(allNames<ArrowLinkShape>(), QStringList({"cubicCurve", "straight", "linearPath"}));
    EXPECT_EQ(allNames<CloudShape>(), QStringList({"arc", "roundRect", "rect", "star"}));
    EXPECT_EQ(allNames<NodeType>(), QStringList({"normal", "callout", "summary", "floating"}));
    EXPECT_EQ(allNames<PositionSide>(), QStringList({"topOrLeft", "bottomOrRight"}));
    EXPECT_EQ(allNames<TextAlign>(), QStringList({"left", "center", "right"}));
    EXPECT_EQ(allNames<SourceFormat>(), QStringList({"freeplane", "xmind", "native"}));
}

TEST(ModelEnums, EveryNameReadsBackAsItsValue) {
    // The two loops cover both text types: this one reads back the result of name, the next one
    // that of nameView.
    for (CloudShape value : enumValues<CloudShape>()) EXPECT_EQ(fromName<CloudShape>(name(value)), value);
    for (NodeShape value : enumValues<NodeShape>()) EXPECT_EQ(fromName<NodeShape>(nameView(value)), value);
}

TEST(ModelEnums, LookupIsExactAndCaseSensitive) {
    EXPECT_EQ(fromName<NodeShape>(QStringLiteral("roundRect")), NodeShape::roundRect);
    // A capital letter or a trailing space is enough to miss. The result is then nullopt and not
    // some default value, so choosing a fallback is left to the caller.
    EXPECT_EQ(fromName<NodeShape>(QStringLiteral("Oval")), std::nullopt);
    EXPECT_EQ(fromName<NodeShape>(QStringLiteral("oval ")), std::nullopt);
    EXPECT_EQ(fromName<NodeShape>(QStringLiteral("")), std::nullopt);
    EXPECT_EQ(fromName<ArrowType>(std::string_view("defaultarrow")), std::nullopt);
}

TEST(ModelEnums, PrintableFormIsEnumerationDotValue) {
    EXPECT_EQ(printableName(NodeShape::roundRect), QStringLiteral("NodeShape.roundRect"));
    EXPECT_EQ(printableName(ArrowType::none), QStringLiteral("ArrowType.none"));
}

}  // namespace
}  // namespace tarnwell
