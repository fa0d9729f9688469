/*
 * Holds the built-in maps as trees of titles and notes and turns such a tree into a complete
 * document. An entry in mapTemplates() keeps a pointer to its tree function, and its build
 * callback calls that function and passes the result to buildTemplateDocument. That function draws
 * the ids, fills the single sheet and lets appendNodes flatten the tree into the document's node
 * list. Blank maps take the same path with a tree of one node, so both kinds of new map have the
 * same structure.
 */
#include "app/library/map_templates.h"

#include "app/core/uuid.h"

namespace tarnwell {

namespace {

TemplateNode node(const char* title, std::optional<const char*> note = std::nullopt, QList<TemplateNode> children = {}) {
    return {QString::fromUtf8(title), note ? std::optional<QString>(QString::fromUtf8(*note)) : std::nullopt,
            std::move(children)};
}

// Eight nodes in all: the root, five branches, and one child each under "Key concepts" and
// "Questions to answer". The root's text matches the document title given in mapTemplates(), and
// the two have to be changed together because neither is derived from the other.
TemplateNode studyTree() {
    return node("Topic", "Rename this to whatever you are studying, then ask this node a question to get started.",
                {
                    node("Key concepts", "The handful of ideas everything else hangs off.", {node("Concept 1")}),
                    node("Definitions", "Terms you must be able to state precisely."),
                    node("Examples", "Concrete cases. If you cannot give one, you do not know it yet."),
                    node("Questions to answer", "Park what you do not understand here. Ask the node.",
                         {node("What am I still unsure about?")}),
                    node("Sources", "Where this came from \u2014 lectures, papers, links."),
                });
}

// The branches have no note of their own; the explanations sit on their children.
TemplateNode tourTree() {
    return node(
        "How Tarnwell works",
        "A short tour. Select any node below and open its AI chat \u2014 the answer will be about that node, not the "
        "whole map.",
        {
            node("Every node is an AI context", std::nullopt,
                 {
                     node("Ask about one idea", "Chat scoped to a single node: no noise from the rest of the map."),
                     node("Notes stay attached",
                          "Generated explanations are pinned to the node they explain, instead of scrolling away in a "
                          "transcript."),
                 }),
            node("AI can restructure the map", std::nullopt,
                 {
                     node("Review before it lands",
                          "Suggested edits are shown first. Apply or discard them as one batch \u2014 and undo is a "
                          "single step."),
                 }),
            node("It works offline", std::nullopt,
                 {
                     node("Local model", "Point the app at Ollama or LM Studio and nothing leaves your machine."),
                     node("Search by meaning", "Semantic search runs on-device, so it works with the network off."),
                 }),
            node("Your data is yours", std::nullopt,
                 {
                     node("Encrypted at rest", "The database is AES-256 encrypted with your passphrase."),
                     node("Stored on your device", "Maps live in a local database \u2014 no account, no cloud sync."),
                 }),
        });
}

// The deepest of the four trees, with "Evidence" at the fourth level: root, Arguments, Argument 1,
// Evidence.
TemplateNode readingTree() {
    return node("Book / paper", "Rename to the title. Read actively: fill Arguments and Counterpoints as you go.",
                {
                    node("Thesis", "What is the author actually claiming? One sentence."),
                    node("Arguments", "The steps that support the thesis.",
                         {node("Argument 1", std::nullopt,
                               {node("Evidence", "What backs this up \u2014 and how strong is it really?")})}),
                    node("Counterpoints", "Where it is weak, or what it ignores. The most valuable branch."),
                    node("Key terms", "Vocabulary you need to follow the argument."),
                    node("My takeaways", "What you would keep if you forgot everything else."),
                });
}

TemplateNode decisionTree() {
    // Builds the same Pros and Cons pair under each option, so the options can't drift apart in
    // shape.
    const auto option = [](const char* title) {
        return node(title, std::nullopt, {node("Pros"), node("Cons")});
    };
    return node("Decision",
                "Rename to the decision you are making. Write the goal before the options \u2014 it stops you "
                "rationalising a choice you already made.",
                {
                    node("Goal", "What does a good outcome actually look like?"),
                    node("Constraints", "Time, money, people, anything non-negotiable."),
                    node("Options", std::nullopt, {option("Option A"), option("Option B")}),
                    node("Trade-offs", "What you are giving up whichever way you go."),
                    node("Decision", "The call, and the reason \u2014 so future-you knows why."),
                    node("Next steps", "The first concrete action."),
                });
}

MapTemplate entry(const char* id, const char* title, const char* subtitle, const char* iconName,
                  const char* documentTitle, TemplateNode (*tree)()) {
    const QString document = QString::fromUtf8(documentTitle);
    // The lambda owns a copy of the title and a plain function pointer, so it can outlive this
    // call. The tree is built anew on each build and nothing is shared between two documents made
    // from one template.
    return {QString::fromUtf8(id), QString::fromUtf8(title), QString::fromUtf8(subtitle), QString::fromUtf8(iconName),
            [document, tree](const Clock& clock) { return buildTemplateDocument(document, tree(), clock); }};
}

// Adds the node first and then its children, so a parent precedes its descendants in the list. For
// the study tree the order begins Topic, Key concepts, Concept 1, Definitions. The hierarchy
// itself is kept in parentId alone, and only the root is passed nullopt for it.
void appendNodes(QList<MapNode>& nodes, const TemplateNode& tree, const QString& id,
                 const std::optional<QString>& parentId, const MapSheet& sheet, Timestamp now) {
    MapNode mapNode;
    mapNode.id = id;
    mapNode.mapId = sheet.mapId;
    mapNode.sheetId = sheet.id;
    mapNode.parentId = parentId;
    mapNode.text = tree.title;
    // The note goes in unescaped and so is read as HTML; a literal < or & in a template note would
    // have to be written as an entity. Without a note, noteHtml keeps its default.
    if (tree.note) mapNode.noteHtml = QStringLiteral("<p>") + *tree.note + QStringLiteral("</p>");
    mapNode.createdAt = now;
    mapNode.modifiedAt = now;
    nodes << mapNode;
    // The child's id is drawn before the recursion, so that its own children can name it as their
    // parent. All nodes share the one timestamp passed down.
    for (const TemplateNode& child : tree.children) appendNodes(nodes, child, uuidV4(), id, sheet, now);
}

}  // namespace

const QList<MapTemplate>& mapTemplates() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // returned reference. Only the entries are stored here; no tree is built until an entry's
    // build is called.
    static const QList<MapTemplate> templates{
        entry("study", "Study / revision map", "Key concepts, definitions, examples, open questions", "school", "Topic",
              studyTree),
        entry("tour", "How Tarnwell works", "A short tour \u2014 try asking one of its nodes a question", "explore",
              "How Tarnwell works", tourTree),
        entry("reading", "Book / paper notes", "Thesis, arguments, evidence, counterpoints, takeaways", "menu_book",
              "Book / paper", readingTree),
        entry("decision", "Project / decision map", "Goal, options, trade-offs, decision, next steps", "alt_route",
              "Decision", decisionTree),
    };
    return templates;
}

MapDocument buildTemplateDocument(const QString& title, const TemplateNode& tree, const Clock& clock) {
    // Read once, so that the document and all its nodes carry the same creation and change time.
    const Timestamp now = Timestamp::now(clock);
    MapDocument document;
    document.id = uuidV4();
    MapSheet sheet;
    sheet.id = uuidV4();
    sheet.mapId = document.id;
    sheet.title = title;
    // The sheet points at its root by id before that node exists; appendNodes must be given this
    // same id below, or the sheet would refer to no node.
    sheet.rootNodeId = uuidV4();
    sheet.displayOrder = 0;
    document.title = title;
    document.sourceFormat = SourceFormat::native;
    document.createdAt = now;
    document.modifiedAt = now;
    appendNodes(document.nodes, tree, sheet.rootNodeId, std::nullopt, sheet, now);
    // The sheet is copied into the document here, so its fields have to be complete by now.
    document.sheets = {sheet};
    return document;
}

MapDocument newMapDocument(const QString& name, const Clock& clock) {
    // The name serves three times: as document title, sheet title and root text. It is used as
    // given, with no trimming or check for an empty one.
    return buildTemplateDocument(name, TemplateNode{name, std::nullopt, {}}, clock);
}

}  // namespace tarnwell
