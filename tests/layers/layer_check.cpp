/*
 * Turns a textual list of build targets into a graph and reports the links that break the
 * layering. parseTargetGraph fills an ordered map, and layerFaults runs two independent searches
 * over it: a breadth-first walk from the targets bound by the rule, then a component search whose
 * results become printable walks. The helpers keep no state between calls and only read the graph,
 * so the map's name order and the sorting of the cycles fix the order of the report.
 */
#include "tests/layers/layer_check.h"

#include <algorithm>
#include <deque>
#include <set>
#include <sstream>

namespace tarnwell::test {
namespace {

bool endsWith(std::string_view text, std::string_view end) {
    // The size test must come first: with a shorter text the subtraction would wrap and substr
    // would throw.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool isWidgetsModule(std::string_view name) {
    return name == "Qt6::Widgets" || name == "Qt6::SvgWidgets" || name == "Qt6::OpenGLWidgets";
}

bool isLogicLibrary(const TargetGraph& graph, const std::string& name) {
    const auto found = graph.find(name);
    // A name the graph lacks is no logic library, so a test binary without a library of the same
    // name is left unchecked.
    return found != graph.end() && found->second.area && !isScreensLibrary(name);
}

// Logic libraries, the test binary named after one ("test_editor" for "tw_editor") and the
// fuzz targets, which read bytes through the logic only.
bool mustStayBelowScreens(const TargetGraph& graph, const std::string& name) {
    if (name == "tw_fuzz_targets") return true;
    // Dropping the five characters of "test_" turns "test_editor_screens" into
    // "tw_editor_screens", a screens library, so that test may link widgets.
    if (name.rfind("test_", 0) == 0) return isLogicLibrary(graph, "tw_" + name.substr(5));
    return isLogicLibrary(graph, name);
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " -> ") + name;
    return text;
}

// The shortest chain of links from `from` to a widget module or a screens library, if any.
std::vector<std::string> pathBelowScreens(const TargetGraph& graph, const std::string& from) {
    // Serves as the visited set as well; the empty predecessor of the start ends the walk back.
    std::map<std::string, std::string> cameFrom{{from, std::string()}};
    std::deque<std::string> queue{from};
    while (!queue.empty()) {
        const std::string name = queue.front();
        queue.pop_front();
        // Tested before the graph lookup, because a Qt module may be a leaf that the graph does
        // not define.
        if (name != from && (isWidgetsModule(name) || isScreensLibrary(name))) {
            std::vector<std::string> path;
            for (std::string at = name; !at.empty(); at = cameFrom[at]) path.push_back(at);
            std::reverse(path.begin(), path.end());
            return path;
        }
        const auto found = graph.find(name);
        if (found == graph.end()) continue;
        for (const std::string& link : found->second.links) {
            if (cameFrom.emplace(link, name).second) queue.push_back(link);
        }
    }
    return {};
}

// Tarjan's strongly connected components, without recursion.
std::vector<std::vector<std::string>> linkCycles(const TargetGraph& graph) {
    // index numbers the targets in order of discovery; low is the smallest index found reachable
    // among those still on the stack.
    std::map<std::string, int> index, low;
    std::set<std::string> onStack;
    std::vector<std::string> stack;
    std::vector<std::vector<std::string>> components;
    int counter = 0;
    struct Frame {
        std::string name;
        size_t next = 0;
    };
    for (const auto& [start, unused] : graph) {
        if (index.count(start)) continue;
        std::vector<Frame> frames{{start}};
        index[start] = low[start] = counter++;
        stack.push_back(start);
        onStack.insert(start);
        while (!frames.empty()) {
            // This reference may dangle once push_back below grows the vector, so the descent goes
            // straight to continue and the frame is fetched anew.
            Frame& frame = frames.back();
            const std::vector<std::string>& links = graph.at(frame.name).links;
            if (frame.next < links.size()) {
                const std::string& link = links[frame.next++];
                if (!graph.count(link)) continue;
                if (!index.count(link)) {
                    index[link] = low[link] = counter++;
                    stack.push_back(link);
                    onStack.insert(link);
                    frames.push_back({link});
                } else if (onStack.count(link)) {
                    // A target off the stack belongs to a finished component and cannot lead back
                    // here, so it must not lower the value.
                    low[frame.name] = std::min(low[frame.name], index[link]);
                }
                continue;
            }
            // Copied, since pop_back destroys the frame that holds the name.
            const std::string name = frame.name;
            frames.pop_back();
            if (!frames.empty()) low[frames.back().name] = std::min(low[frames.back().name], low[name]);
            // With tw_db (0), tw_security (1) and tw_settings (2) in a ring, the last link lowers
            // tw_settings to 0 and the returns pass that up, so only tw_db keeps low equal to
            // index and takes all three off the stack.
            if (low[name] != index[name]) continue;
            std::vector<std::string> component;
            std::string member;
            do {
                member = stack.back();
                stack.pop_back();
                onStack.erase(member);
                component.push_back(member);
            } while (member != name);
            const auto& selfLinks = graph.at(name).links;
            const bool selfLoop = std::find(selfLinks.begin(), selfLinks.end(), name) != selfLinks.end();
            if (component.size() > 1 || selfLoop) components.push_back(component);
        }
    }
    return components;
}

// A closed walk through one component, from its first name in order back to it.
std::vector<std::string> cycleThrough(const TargetGraph& graph, std::vector<std::string> component) {
    std::sort(component.begin(), component.end());
    const std::set<std::string> members(component.begin(), component.end());
    const std::string& start = component.front();
    std::map<std::string, std::string> cameFrom;
    std::deque<std::string> queue{start};
    while (!queue.empty()) {
        const std::string name = queue.front();
        queue.pop_front();
        for (const std::string& link : graph.at(name).links) {
            // Links that leave the component cannot return to it, and skipping them keeps
            // undefined names out of graph.at.
            if (!members.count(link)) continue;
            if (link == start) {
                std::vector<std::string> path{start};
                for (std::string at = name; at != start; at = cameFrom[at]) path.push_back(at);
                path.push_back(start);
                // The walk back gave tw_db, tw_settings, tw_security, tw_db; turning only the
                // middle leaves the start at both ends. A self link has an empty middle.
                std::reverse(path.begin() + 1, path.end() - 1);
                return path;
            }
            if (cameFrom.emplace(link, name).second) queue.push_back(link);
        }
    }
    return component;
}

}  // namespace

TargetGraph parseTargetGraph(std::string_view text) {
    TargetGraph graph;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        // The first colon ends the head, so the colons in "Qt6::Core" stay within the links.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream head(line.substr(0, colon));
        std::string name, type, role;
        if (!(head >> name >> type >> role)) continue;
        GraphTarget target{type, role == "area", {}};
        std::istringstream links(line.substr(colon + 1));
        for (std::string link; links >> link;) target.links.push_back(link);
        graph[name] = std::move(target);
    }
    return graph;
}

bool isScreensLibrary(std::string_view name) {
    return name == "tw_ui" || name == "tw_shell" || (name.rfind("tw_", 0) == 0 && endsWith(name, "_screens"));
}

std::vector<std::string> layerFaults(const TargetGraph& graph) {
    std::vector<std::string> faults;
    for (const auto& [name, target] : graph) {
        if (!mustStayBelowScreens(graph, name)) continue;
        const std::vector<std::string> path = pathBelowScreens(graph, name);
        if (!path.empty()) faults.push_back(name + " reaches " + path.back() + ": " + joined(path));
    }
    std::vector<std::string> cycles;
    for (const std::vector<std::string>& component : linkCycles(graph)) {
        cycles.push_back("cycle: " + joined(cycleThrough(graph, component)));
    }
    std::sort(cycles.begin(), cycles.end());
    faults.insert(faults.end(), cycles.begin(), cycles.end());
    return faults;
}

}  // namespace tarnwell::test
