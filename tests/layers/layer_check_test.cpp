/*
 * Checks the layer rules twice: once against the target graph of the configured build, and once
 * against small hand-written graphs with known faults. Both ways go through parseTargetGraph and
 * then layerFaults, so the cases pin the line format too. The configured graph must give an empty
 * report, which is why the first test makes sure that the graph was read and holds known targets
 * before it relies on that silence.
 */
#include "tests/layers/layer_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tarnwell::test {
namespace {

TEST(LayerCheck, TheConfiguredLibrariesKeepTheirLayers) {
    std::ifstream file(TW_TARGET_GRAPH);
    ASSERT_TRUE(file) << "no target graph at " << TW_TARGET_GRAPH;
    std::stringstream text;
    text << file.rdbuf();
    const TargetGraph graph = parseTargetGraph(text.str());
    // A graph that lost its libraries would pass without saying anything.
    for (const char* name : {"tw_core", "tw_db", "tw_editor", "tw_editor_screens", "tw_ui", "test_editor"}) {
        ASSERT_TRUE(graph.count(name)) << name << " is missing from " << TW_TARGET_GRAPH;
    }
    // Without this flag neither tw_editor nor test_editor would be bound by the rule, and an empty
    // report would say nothing about them.
    ASSERT_TRUE(graph.at("tw_editor").area);
    std::string report;
    // Joined into one text, so that a failing run shows all the faults together.
    for (const std::string& fault : layerFaults(graph)) report += fault + "\n";
    EXPECT_TRUE(report.empty()) << report;
}

struct GraphCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    const char* what;
    const char* graph;
    std::vector<std::string> faults;
};

class LayerFaults : public ::testing::TestWithParam<GraphCase> {};

TEST_P(LayerFaults, AreNamedWithTheLinksThatMakeThem) {
    // The whole list is compared, so the wording and the order of the faults count as well.
    EXPECT_EQ(layerFaults(parseTargetGraph(GetParam().graph)), GetParam().faults) << GetParam().what;
}

// Names sort as plain text, so test_editor is expected before tw_chat. tw_fixture is "other" and
// gets no line of its own, although the path of the fuzz targets runs through it.
INSTANTIATE_TEST_SUITE_P(
    Graphs, LayerFaults,
    ::testing::Values(
        GraphCase{"Clean",
                  "logic under screens, screens on widgets",
                  "tw_core STATIC_LIBRARY area: Qt6::Core\n"
                  "tw_editor STATIC_LIBRARY area: tw_core Qt6::Gui\n"
                  "tw_ui STATIC_LIBRARY area: tw_core Qt6::Widgets\n"
                  "tw_editor_screens STATIC_LIBRARY area: tw_editor tw_ui Qt6::Widgets\n"
                  "test_editor EXECUTABLE other: tw_editor\n"
                  "test_editor_screens EXECUTABLE other: tw_editor_screens\n",
                  {}},
        GraphCase{"WidgetsLinkedDirectly",
                  "a logic library that links widgets itself",
                  "tw_editor STATIC_LIBRARY area: Qt6::Widgets\n",
                  {"tw_editor reaches Qt6::Widgets: tw_editor -> Qt6::Widgets"}},
        GraphCase{
            "ScreensReachedThroughLogic",
            "a logic library that reaches the shared widgets through another, and its test",
            "tw_ui STATIC_LIBRARY area: Qt6::Widgets\n"
            "tw_chat STATIC_LIBRARY area: tw_ui\n"
            "tw_editor STATIC_LIBRARY area: tw_chat\n"
            "test_editor EXECUTABLE other: tw_editor\n",
            {"test_editor reaches tw_ui: test_editor -> tw_editor -> tw_chat -> tw_ui",
             "tw_chat reaches tw_ui: tw_chat -> tw_ui", "tw_editor reaches tw_ui: tw_editor -> tw_chat -> tw_ui"}},
        GraphCase{"FuzzTargetsThroughAFixture",
                  "fuzz targets that pull in a screens library through a fixture",
                  "tw_io_screens STATIC_LIBRARY area: Qt6::Widgets\n"
                  "tw_fixture INTERFACE_LIBRARY other: tw_io_screens\n"
                  "tw_fuzz_targets STATIC_LIBRARY other: tw_fixture\n",
                  {"tw_fuzz_targets reaches tw_io_screens: tw_fuzz_targets -> tw_fixture -> tw_io_screens"}},
        GraphCase{"Cycles",
                  "three libraries in a ring, and one that links itself",
                  "tw_db STATIC_LIBRARY area: tw_security\n"
                  "tw_security STATIC_LIBRARY area: tw_settings\n"
                  "tw_settings STATIC_LIBRARY area: tw_db\n"
                  "tw_model STATIC_LIBRARY area: tw_model\n",
                  {"cycle: tw_db -> tw_security -> tw_settings -> tw_db", "cycle: tw_model -> tw_model"}}),
    [](const ::testing::TestParamInfo<GraphCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwell::test
