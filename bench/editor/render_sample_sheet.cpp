// Shows a 50-node sample sheet (every shape and dash pattern, relations with each head, a cloud,
// a floating node, an analysis grid, icons, tags, details and badges) on the map canvas widget in
// the light and the dark theme, and saves each window as a PNG, for looking at layout and painting
// together. Usage: render_sample_sheet [output-prefix]  (writes <prefix>-light.png, <prefix>-dark.png)

#include "app/editor/map_canvas_view.h"
#include "app/shell/app_theme.h"
#include "bench/editor/sheet_builders.h"

#include <QApplication>
#include <QImage>

#include <cstdio>

namespace tarnwell {
namespace {

// Builds one mind map sheet in memory and photographs it once per theme. buildSample appends nodes
// to a single list where a node's index is also the number its children name as their parent, so
// parents come before their children, and inserting a node shifts the numbers of those after it.
// main wraps the nodes and relations in a one-sheet document and gives that to a new canvas state
// and view for each theme. The event loop then has to turn until the first view is ready, and only
// after that is the sheet fitted, one node selected and the window grabbed.
const QStringList kBranchColours{"#E53935", "#43A047", "#1E88E5", "#FB8C00"};

// The first node is the root, which main relies on when it fills in the sheet. Relations name
// their ends by node id, not by index.
struct SampleSheet {
    QList<MapNode> nodes;
    QList<MapEdge> relations;
};

SampleSheet buildSample() {
    SampleSheet sheet;
    QList<MapNode>& nodes = sheet.nodes;
    // The new node takes the list's current size as its number; parent is an earlier index, or -1
    // for the root. The returned reference holds only until the next call, since appending can
    // move the list's elements, so each node is finished before another is added.
    const auto add = [&](const QString& text, int parent) -> MapNode& {
        MapNode node = bench::sheetNode(static_cast<int>(nodes.size()), parent);
        node.text = text;
        nodes.append(node);
        return nodes.last();
    };
    add(QStringLiteral("Tarnwell sample map"), -1);
    const QList<NodeShape> shapes{NodeShape::fork,      NodeShape::oval,    NodeShape::bubble,
                                  NodeShape::roundRect, NodeShape::diamond, NodeShape::parallelogram,
                                  NodeShape::hexagon,   NodeShape::callout};
    const QList<DashPattern> dashes{DashPattern::solid, DashPattern::dashed, DashPattern::dotted,
                                    DashPattern::closeDots};
    // Four first-level branches, alternating sides (even ids go left).
    const QStringList branches{"Shapes", "Content", "Analysis", "Relations"};
    QList<int> branchIds;
    // The size is read before add runs, so the list keeps the index the new node is about to get:
    // 1 to 4 here, after the root at 0.
    for (const QString& name : branches) branchIds << static_cast<int>(nodes.size()), add(name, 0);

    for (int i = 0; i < shapes.size(); ++i) {
        MapNode& node = add(QStringLiteral("%1 shape").arg(name(shapes[i])), branchIds[0]);
        node.style.shape = shapes[i];
        // Eight shapes share four patterns, so the index wraps: shape 5 takes pattern 1, dashed,
        // and each pattern is seen twice.
        node.style.borderDash = dashes[i % dashes.size()];
        node.style.borderWidth = 1.5;
        if (i == 3) node.style.backgroundColor = QStringLiteral("#FFF59D");
        if (i == 5) node.style.borderColor = QStringLiteral("#6A1B9A");
    }

    MapNode& iconic = add(QStringLiteral("Icons of every kind"), branchIds[1]);
    iconic.icons = {"checkmark", "important", "warning", "help", "idea", "flag"};
    MapNode& tagged = add(QStringLiteral("Tagged node"), branchIds[1]);
    tagged.tags = {"design", "layout", "canvas", "paint", "qt"};
    MapNode& detailed = add(QStringLiteral("Detail and badges"), branchIds[1]);
    detailed.detailHtml = QStringLiteral(
        "<p>A detail line</p><p>continues here and is cut after two lines "
        "when it runs on far longer than the box allows</p>");
    detailed.noteHtml = QStringLiteral("<p>note</p>");
    detailed.link = QStringLiteral("https://example.org");
    MapNode& longTitle = add(QStringLiteral("A long title that wraps over several lines and ends in an ellipsis "
                                            "once it passes the fourth line of the node box"),
                             branchIds[1]);
    longTitle.style.bold = true;
    MapNode& clouded = add(QStringLiteral("Clouded branch"), branchIds[1]);
    clouded.cloud = CloudStyle{QStringLiteral("#26A69A"), CloudShape::arc};
    // Later adds may move the node, so its index is kept instead of the reference: 18 nodes so far
    // give 17.
    const int cloudedId = static_cast<int>(nodes.size()) - 1;
    add(QStringLiteral("inside the cloud"), cloudedId);
    MapNode& priorities = add(QStringLiteral("Priorities"), branchIds[1]);
    priorities.icons = {"priority_1", "priority_2", "priority_3", "star", "thumbs_up"};

    MapNode& analysed = add(QStringLiteral("src/editor"), branchIds[2]);
    analysed.attributes = {{QStringLiteral("twl.analysisKey"), QStringLiteral("src/editor")}};
    const int analysedId = static_cast<int>(nodes.size()) - 1;
    for (int i = 0; i < 7; ++i) add(QStringLiteral("module_%1.cpp").arg(i), analysedId);
    MapNode& collapsed = add(QStringLiteral("Collapsed (3 hidden)"), branchIds[2]);
    collapsed.collapsed = true;
    const int collapsedId = static_cast<int>(nodes.size()) - 1;
    // The count matches the number written in the parent's title; change both together.
    for (int i = 0; i < 3; ++i) add(QStringLiteral("hidden %1").arg(i), collapsedId);

    const int relationsBranch = branchIds[3];
    QList<int> ends;
    for (int i = 0; i < 8; ++i) {
        ends << static_cast<int>(nodes.size());
        // The first four ends hang from the branch and the other four one level deeper, each under
        // its counterpart: ends[5] is a child of ends[1]. The relation from ends[0] to ends[5]
        // thus crosses between two subtrees.
        add(QStringLiteral("Relation end %1").arg(i + 1), i < 4 ? relationsBranch : ends[i - 4]);
    }
    MapNode& manual = add(QStringLiteral("Placed by hand"), relationsBranch);
    manual.positionX = -640;
    manual.positionY = 260;
    manual.positionManual = true;

    MapNode& floatingNode = add(QStringLiteral("Floating note"), 0);
    floatingNode.nodeType = NodeType::floating;
    floatingNode.style.shape = NodeShape::callout;
    // Unplaced, a floating node lands beside the root, over the first right-hand branch.
    floatingNode.positionX = 0;
    floatingNode.positionY = -380;
    const int floatingId = static_cast<int>(nodes.size()) - 1;
    // This makes 43 nodes, so the loop below adds seven, Extra 43 to Extra 49, inside the clouded
    // branch. Nodes added above reduce that filler, and past 50 there is none.
    add(QStringLiteral("floating child"), floatingId);
    while (nodes.size() < 50) add(QStringLiteral("Extra %1").arg(nodes.size()), cloudedId);

    const QList<std::tuple<int, int, ArrowType, ArrowType, DashPattern, const char*>> links{
        {ends[0], ends[5], ArrowType::none, ArrowType::defaultArrow, DashPattern::solid, nullptr},
        {ends[1], ends[6], ArrowType::circle, ArrowType::square, DashPattern::dashed, "#D81B60"},
        {ends[2], analysedId, ArrowType::defaultArrow, ArrowType::circle, DashPattern::dotted, "#00897B"},
        {branchIds[0], cloudedId, ArrowType::defaultArrow, ArrowType::defaultArrow, DashPattern::closeDots, "#5E35B1"},
    };
    for (const auto& [from, to, start, end, dash, colour] : links) {
        MapEdge relation;
        // Numbered by the relations already stored, r0 to r3, which keeps the ids distinct.
        relation.id = QStringLiteral("r%1").arg(sheet.relations.size());
        relation.sourceId = nodes[from].id;
        relation.targetId = nodes[to].id;
        relation.style.startArrow = start;
        relation.style.endArrow = end;
        relation.style.dash = dash;
        relation.style.width = 2;
        // A null colour leaves the relation's default in place, as in the first link.
        if (colour) relation.style.color = QString::fromLatin1(colour);
        sheet.relations << relation;
    }
    return sheet;
}

}  // namespace
}  // namespace tarnwell

int main(int argc, char** argv) {
    using namespace tarnwell;
    QApplication app(argc, argv);
    const QString prefix = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("sample_sheet");

    const SampleSheet sheet = buildSample();
    MapDocument document;
    document.id = QStringLiteral("map");
    document.sheets = {MapSheet{QStringLiteral("sheet"), QStringLiteral("map"), QStringLiteral("Sample"),
                                sheet.nodes.first().id, 0}};
    document.nodes = sheet.nodes;
    document.edges = sheet.relations;
    document.settings.edgeColorConfiguration = kBranchColours;

    for (const auto& [name, brightness] : {std::pair{"light", Brightness::light}, std::pair{"dark", Brightness::dark}}) {
        // Each theme starts from the same document with its own state, so the zoom and selection
        // of the light pass don't carry over into the dark one.
        MapCanvasState state(nullptr, document, 0);
        state.view().setAnimationsEnabled(false);
        // Index 12 is the callout, the last of the shape nodes (5 to 12).
        state.setAiNodeIds({sheet.nodes[12].id});
        // The view points to the state, so it is declared after it and destroyed first.
        MapCanvasView view(&state);
        view.setPalette(paletteFromSeed(kSeedColour, brightness));
        view.resize(1600, 1000);
        view.show();
        // The first layout's view is applied after the first frame.
        while (!state.savedView().isReady()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        state.view().fitSheet();
        // Index 3 is the Analysis branch, so the picture also shows a selected node.
        state.selection().tap(sheet.nodes[3].id);
        // Lets events queued by the fit and the tap run before the grab.
        QCoreApplication::processEvents();
        const QString output = prefix + u'-' + QString::fromLatin1(name) + QStringLiteral(".png");
        // The image format follows from the .png suffix. A failed save ends the program at once:
        // if the light picture fails, the dark one isn't tried.
        if (!view.grab().toImage().save(output)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(output));
            return 1;
        }
        std::printf("%s: %d nodes, %lld placed, scale %.2f\n", qPrintable(output), static_cast<int>(sheet.nodes.size()),
                    static_cast<long long>(state.layout().positions.size()), viewScale(state.view().matrix()));
    }
    return 0;
}
