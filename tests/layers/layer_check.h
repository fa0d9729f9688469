#pragma once
// The layers the libraries keep: logic never reaches Qt Widgets or a screens library, and no
// libraries link in a cycle. Read from the target graph that the configure writes.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::test {

struct GraphTarget {
    std::string type;   // STATIC_LIBRARY, EXECUTABLE, INTERFACE_LIBRARY, ...
    bool area = false;  // one of the application's libraries
    std::vector<std::string> links;
};

// Targets by name; what a target links but the graph does not define (Qt, packages) is a leaf.
using TargetGraph = std::map<std::string, GraphTarget>;

// Lines of "<name> <type> <area|other>: <links separated by blanks>".
TargetGraph parseTargetGraph(std::string_view text);

// "tw_ui", "tw_shell" and every "tw_*_screens".
bool isScreensLibrary(std::string_view name);

// One line per fault, in a stable order:
// "tw_editor reaches tw_ui: tw_editor -> tw_chat -> tw_ui" for a logic library (or the test
// binary or fuzz targets of one) that reaches Qt Widgets or a screens library, and
// "cycle: tw_db -> tw_security -> tw_db" for libraries that link each other.
std::vector<std::string> layerFaults(const TargetGraph& graph);

}  // namespace tarnwell::test
