/*
 * Builds the system prompts that ask a model for mind-map edits as one JSON object, for a whole
 * map or for a single node. The profile's style picks between a strict text, which allows nothing
 * but the JSON, and a full text, which explains the actions and can end with a rule about IDs. A
 * builder appends its parts to one string, with the subject and the papers ahead of the JSON
 * example and its rules. The optional papers block steers three places together: the quoted
 * papers, the citation mark in the example and the closing citation rule.
 */
#include "app/edits/extend_prompts.h"

#include "app/chat/chat_prompt.h"
#include "app/edits/edit_compilation.h"

#include <QRegularExpression>
#include <QStringList>

#include <utility>

namespace tarnwell {

namespace {

// Any address of a reference web page serves as the setLink example.
const QString kExampleUrl = QStringLiteral("https://en.wikipedia.org/wiki/Mind_map");

// Has no newline at its end, so the builders begin the text that follows with two.
const QString kStrictOpening = QStringLiteral(
    "You are a mind-map assistant. Your ONLY task is to output a single JSON object in the exact format shown "
    "below. Do NOT use any other JSON structure. Do NOT invent field names or action names.");

// Used by the full prompts only. It offers renameNode and deleteNode, which the strict prompts
// leave out of their permitted actions. The last bullet ends in a newline and line adds another,
// which leaves a blank line before the JSON example.
const QString kGuideBullets = QStringLiteral(
    "  • addChild    — a new distinct sub-concept worth its own node\n"
    "  • appendDetail— a short factual definition or description (≤2 sentences)\n"
    "  • appendNote  — a longer analysis, caveat, source citation, or research note\n"
    "  • setLink     — an authoritative reference URL\n"
    "  • renameNode  — rename an existing node to a clearer label\n"
    "  • deleteNode  — remove a node that is redundant or incorrect\n");

// The callers put their own bullets in front, so those must end in a newline; the newline after
// the last bullet here comes from line.
const QString kFullRulesTail = QStringLiteral(
    "  • Never invent a nodeId.\n"
    "  • text for appendDetail / appendNote must be plain text (no HTML or markdown).\n"
    "  • Only set a link when you are confident the URL is real and authoritative.");

QString inQuotes(const QString& text) { return u'"' + text + u'"'; }

// The mark lands inside a JSON string that is still open. With a block the example note reads
// "Analysis or key facts. (arXiv:ID)"; without one it stops at the period, so the model is not
// shown a citation form when it has no papers to cite.
QString citeMark(const std::optional<QString>& block) {
    return block ? QStringLiteral(" (arXiv:ID)") : QString();
}

void line(QString& out, const QString& text) { out += text + u'\n'; }

// Adds the fence, the wrapper and the indent, but no commas. Each entry except the last must bring
// its own trailing comma, or the example shown to the model is not valid JSON.
void jsonTemplate(QString& out, const QStringList& entries) {
    line(out, QStringLiteral("```json"));
    line(out, QStringLiteral("{\"mapEdits\":["));
    for (const QString& entry : entries) line(out, QStringLiteral("  ") + entry);
    line(out, QStringLiteral("]}"));
    line(out, QStringLiteral("```"));
}

// A strict style adds nothing here. The numbered rule counts addChild entries only: in the order
// addChild, appendNote, addChild, the second addChild is "t2" and "t3" would be too high. The
// explicit rule instead makes the model write a tempId itself and reuse it. Both texts open with
// two newlines because a citation rule before them ends without one.
void appendIdRule(QString& out, MapEditPromptStyle style) {
    if (style == MapEditPromptStyle::fullNumberedIds)
        out += QStringLiteral(
            "\n\nIMPORTANT about IDs: the addChild entries in your \"mapEdits\" array are numbered in order — the "
            "first is \"t1\", the second \"t2\", and so on. To nest under a node you are adding in this same block, "
            "set parentId to that number (\"t1\", \"t2\", …). Otherwise set parentId to a real ID copied from the "
            "outline above. Never use a number higher than the count of addChild entries you emit.");
    else if (style == MapEditPromptStyle::fullExplicitIds)
        out += QStringLiteral(
            "\n\nIMPORTANT about IDs: if you add a node with addChild and then want to give that same node a detail "
            "or note, you MUST put a tempId on the addChild and use that EXACT tempId as the nodeId of the "
            "appendDetail / appendNote. Every nodeId must be either an ID copied verbatim from the outline or a "
            "tempId you assigned in this block — never invent one.");
}

// The papers stand between the outline and the format, so the format and its rules come after the
// material they refer to. Only a citation rule, if there is a block, follows the rules.
QString strictMapPrompt(const MapExtendPromptRequest& request) {
    const auto& block = request.papersBlock;
    QString out = kStrictOpening;
    line(out, QStringLiteral("\n\n## Mind map: ") + inQuotes(request.map.title));
    line(out, buildMapOutlineContext(request.map));
    out += u'\n';
    writePapersBlock(out, block);
    line(out, QStringLiteral("## REQUIRED OUTPUT FORMAT"));
    // The list of permitted actions appears here and again in the rules below. A change to one
    // must be made in the other, or the prompt contradicts itself.
    line(out, QStringLiteral("Output ONLY this JSON (no other text before or after). Replace placeholder strings with "
                             "real content. Use node IDs from the map outline above as parentId / nodeId values. Use "
                             "ONLY these action values: addChild, appendDetail, appendNote, setLink."));
    // The third entry uses "t1", the tempId of the first, as its parent, which shows how to nest
    // under a node that does not exist yet. The last entry carries no comma.
    jsonTemplate(out, {
        QStringLiteral(R"({"action":"addChild","parentId":"<8-char-id-from-outline>","text":"New subtopic","tempId":"t1"},)"),
        QStringLiteral(R"({"action":"addChild","parentId":"<8-char-id-from-outline>","text":"Another new subtopic","tempId":"t2"},)"),
        QStringLiteral(R"({"action":"addChild","parentId":"t1","text":"A subtopic of the first new node"},)"),
        QStringLiteral(R"({"action":"appendDetail","nodeId":"<8-char-id-from-outline>","text":"Factual definition."},)"),
        QStringLiteral(R"({"action":"appendNote","nodeId":"<8-char-id-from-outline>","text":"Analysis or key facts.)") +
            citeMark(block) + QStringLiteral(R"("})"),
    });
    line(out, QStringLiteral(
                  "RULES (mandatory):\n"
                  "  • You MUST add at least one new child node (addChild): new subtopics are what expanding the map "
                  "means. Details and notes are extra, never instead.\n"
                  "  • The top-level key MUST be \"mapEdits\" (camelCase, exactly as shown).\n"
                  "  • \"action\" MUST be one of: addChild, appendDetail, appendNote, setLink.\n"
                  "  • \"parentId\" / \"nodeId\" MUST be an 8-char id from the outline or a tempId you defined.\n"
                  "  • Do NOT use actions named add_child, update, or anything else.\n"
                  "  • Do NOT invent node IDs — use only IDs from the map outline.\n"
                  "  • \"text\" must be plain text (no HTML, no markdown)."));
    appendCitationRule(out, block);
    return out;
}

// Unlike the strict text, this one asks for a JSON block to be included and does not forbid other
// text around it. The style matters only for the ID rule at the end.
QString fullMapPrompt(const MapExtendPromptRequest& request, MapEditPromptStyle style) {
    const auto& block = request.papersBlock;
    QString out = QStringLiteral("You are an expert assistant focused on the mind map ") + inQuotes(request.map.title) +
                  QStringLiteral(". Your goal is to expand the knowledge in this mind map by adding child nodes, "
                                 "factual details, and research notes.");
    out += QStringLiteral("\n\n");
    line(out, buildMapOutlineContext(request.map));
    out += QStringLiteral("\n\n");
    writePapersBlock(out, block);
    line(out, QStringLiteral("Enrich this mind map by including a JSON code block.\n"
                             "Choose the action type that best fits the content:\n") +
                  kGuideBullets);
    jsonTemplate(out, {
        QStringLiteral(R"({"action":"addChild","parentId":"<nodeId>","text":"Subtopic","tempId":"t1"},)"),
        QStringLiteral(R"({"action":"addChild","parentId":"t1","text":"Detail"},)"),
        QStringLiteral(R"({"action":"appendDetail","nodeId":"<nodeId>","text":"Plain-text definition."},)"),
        QStringLiteral(R"({"action":"appendNote","nodeId":"<nodeId>","text":"Analysis, caveats, cited sources.)") +
            citeMark(block) + QStringLiteral(R"("},)"),
        QStringLiteral(R"({"action":"setLink","nodeId":"<nodeId>","url":")") + kExampleUrl + QStringLiteral(R"("})"),
    });
    // The example above contains the literal text <nodeId>, so the model has to be told to replace
    // it. The node prompts need no such rule, since they write the real short ID into their
    // examples.
    line(out, QStringLiteral("Rules:\n"
                             "  • <nodeId> above is a PLACEHOLDER. Replace it with a real 8-character ID copied from "
                             "the map context. Never output the literal text \"<nodeId>\".\n"
                             "  • parentId / nodeId must be an exact ID from the map context above or a tempId you "
                             "assigned.\n") +
                  kFullRulesTail);
    appendCitationRule(out, block);
    appendIdRule(out, style);
    return out;
}

QString strictNodePrompt(const NodeExtendPromptRequest& request) {
    const auto& block = request.papersBlock;
    const QString n = request.node.text;
    // Made by the same function as the IDs in the outline, so the ID in the heading, example and
    // rules is the one the model finds there.
    const QString s = shortNodeId(request.node.id);
    QString out = kStrictOpening;
    line(out, QStringLiteral("\n\n## Node to expand: ") + inQuotes(n));
    line(out, QStringLiteral("Node ID: ") + s);
    line(out, buildConnectedContext(request.node, request.nodes));
    out += u'\n';
    writePapersBlock(out, block);
    line(out, QStringLiteral("## REQUIRED OUTPUT FORMAT"));
    line(out, QStringLiteral("Output ONLY this JSON about ") + inQuotes(n) + QStringLiteral(" (node ") + s +
                  QStringLiteral("). Replace the placeholder strings with real content specific to ") + inQuotes(n) +
                  QStringLiteral(". Use ONLY these action values: addChild, appendDetail, appendNote, setLink."));
    // Both fragments stop inside an open text value, which the entries then fill and close. onNode
    // also starts with the quote that closes the action name: appendDetail followed by onNode
    // gives "appendDetail","nodeId":"…","text":" and then the text.
    const QString parent = QStringLiteral(R"({"action":"addChild","parentId":")") + s + QStringLiteral(R"(","text":")");
    const QString onNode = QStringLiteral(R"(","nodeId":")") + s + QStringLiteral(R"(","text":")");
    // The three new children hang directly from the node itself; their tempIds are there for edits
    // that refer to them later.
    jsonTemplate(out, {
        parent + QStringLiteral("First subtopic of ") + n + QStringLiteral(R"(","tempId":"t1"},)"),
        parent + QStringLiteral("Second subtopic of ") + n + QStringLiteral(R"(","tempId":"t2"},)"),
        parent + QStringLiteral("Third subtopic of ") + n + QStringLiteral(R"(","tempId":"t3"},)"),
        QStringLiteral(R"({"action":"appendDetail)") + onNode + QStringLiteral("One or two sentence factual definition of ") +
            n + QStringLiteral(R"(."},)"),
        QStringLiteral(R"({"action":"appendNote)") + onNode + QStringLiteral("Longer analysis, key facts, and insights about ") +
            n + u'.' + citeMark(block) + QStringLiteral(R"("})"),
    });
    line(out, QStringLiteral("RULES (mandatory):\n  • ALL edits must be about ") + inQuotes(n) +
                  QStringLiteral(" specifically — not about the overall map.\n"
                                 "  • The top-level key MUST be \"mapEdits\" (camelCase, exactly as shown).\n"
                                 "  • \"action\" MUST be one of: addChild, appendDetail, appendNote, setLink.\n"
                                 "  • \"parentId\" / \"nodeId\" MUST be ") +
                  inQuotes(s) +
                  QStringLiteral(" or a tempId you defined above.\n"
                                 "  • Do NOT use actions named add_child, update, or anything else.\n"
                                 "  • Do NOT invent node IDs — use only ") +
                  inQuotes(s) +
                  QStringLiteral(" and your own tempIds.\n"
                                 "  • \"text\" must be plain text (no HTML, no markdown)."));
    // The rules above accept only this node's ID and new tempIds, so the outline comes after them,
    // is marked as background and is cut to a limited length.
    line(out, QStringLiteral("\n## Map outline (background context only — do NOT expand these nodes)"));
    // A shortened outline ends without a newline. That does no harm, because the citation rule
    // begins with its own.
    out += shortenedNodeOutline(request.map);
    appendCitationRule(out, block);
    return out;
}

// Differs from the strict version in more than wording: the outline is given in full and ahead of
// the example, and the rules accept an ID from that outline, not just the node's own.
QString fullNodePrompt(const NodeExtendPromptRequest& request, MapEditPromptStyle style) {
    const auto& block = request.papersBlock;
    const QString n = request.node.text;
    const QString s = shortNodeId(request.node.id);
    QString out = QStringLiteral("You are an expert assistant focused on the node ") + inQuotes(n) +
                  QStringLiteral(" within the mind map ") + inQuotes(request.map.title) +
                  QStringLiteral(". Your goal is to expand the knowledge related to this specific node by adding "
                                 "child nodes, a factual detail, and a research note.");
    line(out, QStringLiteral("\n\n## Node: ") + inQuotes(n));
    line(out, QStringLiteral("Node ID: [") + s + u']');
    line(out, buildConnectedContext(request.node, request.nodes));
    out += u'\n';
    writePapersBlock(out, block);
    line(out, QStringLiteral("## Full map outline (background context)"));
    out += plainNodeOutline(request.map);
    out += u'\n';
    line(out, QStringLiteral("\nEnrich the subtree of ") + inQuotes(n) +
                  QStringLiteral(" by including a JSON code block.\nChoose the action type that best fits the content:\n") +
                  kGuideBullets);
    // Starts with the quote that closes the action name and ends inside the open text value, so an
    // entry must supply both the action before it and the closing quote after it.
    const QString onNode = QStringLiteral(R"(","nodeId":")") + s + QStringLiteral(R"(","text":")");
    jsonTemplate(out, {
        QStringLiteral(R"({"action":"addChild","parentId":")") + s + QStringLiteral(R"(","text":"Subtopic","tempId":"t1"},)"),
        QStringLiteral(R"({"action":"addChild","parentId":"t1","text":"Detail"},)"),
        QStringLiteral(R"({"action":"appendDetail)") + onNode + QStringLiteral(R"(Plain-text definition of this node."},)"),
        QStringLiteral(R"({"action":"appendNote)") + onNode + QStringLiteral("Longer analysis, caveats, or cited sources.") +
            citeMark(block) + QStringLiteral(R"("},)"),
        QStringLiteral(R"({"action":"setLink","nodeId":")") + s + QStringLiteral(R"(","url":")") + kExampleUrl +
            QStringLiteral(R"("})"),
    });
    line(out, QStringLiteral("Rules:\n  • parentId / nodeId must be an exact ID from the map outline or a tempId you "
                             "assigned.\n") +
                  kFullRulesTail);
    // The ID rule goes last, after the citations, since it starts with its own blank line.
    appendCitationRule(out, block);
    appendIdRule(out, style);
    return out;
}

}  // namespace

// Only the strict style has its own text. The others share the full one and differ in the ID rule,
// so a style that appendIdRule does not know would get the full text without such a rule.
QString mapExtendPrompt(const ModelProfile& profile, const MapExtendPromptRequest& request) {
    if (profile.mapEditPromptStyle == MapEditPromptStyle::strict) return strictMapPrompt(request);
    return fullMapPrompt(request, profile.mapEditPromptStyle);
}

// Makes the same choice as mapExtendPrompt. Keep the two in step, so that a profile gets the same
// kind of prompt for a map and for a node.
QString nodeExtendPrompt(const ModelProfile& profile, const NodeExtendPromptRequest& request) {
    if (profile.mapEditPromptStyle == MapEditPromptStyle::strict) return strictNodePrompt(request);
    return fullNodePrompt(request, profile.mapEditPromptStyle);
}

// Without a block nothing is written, not even a blank line. With one, the two newlines set it
// apart from the heading or text that follows.
void writePapersBlock(QString& out, const std::optional<QString>& block) {
    if (block) out += *block + QStringLiteral("\n\n");
}

// Takes the ids from the block the model is shown, so the list of permitted ids cannot name a
// paper that is absent from it. Ids keep the order of their first appearance, and repeats are
// dropped.
void appendCitationRule(QString& out, const std::optional<QString>& block) {
    if (!block) return;
    // The captured id must end in a digit, so punctuation after it is left out:
    // "arXiv:2101.00001." yields 2101.00001. The placeholder "arXiv:ID" has no digit and does not
    // match. Being static, the pattern is built once.
    static const QRegularExpression idPattern(QStringLiteral(R"(arXiv:\s*([\w.\-/]*\d))"));
    QStringList ids;
    for (auto it = idPattern.globalMatch(*block); it.hasNext();) {
        const QString id = it.next().captured(1);
        if (!ids.contains(id)) ids << id;
    }
    out += QStringLiteral("\nUse at least one of the related papers above: add what it found to the appendNote of the "
                          "node it bears on, ending with its (arXiv:ID).");
    // A block in which no id was recognised still gets the request to use a paper, but no empty
    // list of ids.
    if (!ids.isEmpty()) out += QStringLiteral(" The only ids you may cite: ") + ids.join(QStringLiteral(", ")) + u'.';
}

// Writes one entry per node, indented by one space per level, so a node at depth 2 starts with two
// spaces before its dash. Sheet titles appear only if there is more than one sheet.
QString plainNodeOutline(const MapDocument& map) {
    QString out;
    const bool several = map.sheets.size() > 1;
    for (const MapSheet& sheet : map.sheets) {
        if (several) out += QStringLiteral("### ") + sheet.title + u'\n';
        walkSheetTree(map, sheet, [&out](const MapNode& node, int depth) {
            out += QString(depth, u' ') + QStringLiteral("- [") + shortNodeId(node.id) + QStringLiteral("] ") +
                   node.text + u'\n';
        });
    }
    return out;
}

// Keeps the first 40 lines and reports how many were left out: 45 lines give 40 and a note of 5
// more, while exactly 40 come back unchanged. Sheet titles count as lines too.
QString shortenedNodeOutline(const MapDocument& map) {
    constexpr qsizetype kKept = 40;
    const QString outline = plainNodeOutline(map);
    QStringList lines = outline.split(u'\n');
    // Splitting text that ends in a newline leaves an empty last piece. Left in, it would turn 40
    // lines into 41 and cause a cut with nothing to omit. An empty outline has no newline to trim
    // and is returned as it is.
    if (outline.endsWith(u'\n')) lines.removeLast();
    if (lines.size() <= kKept) return outline;
    return lines.mid(0, kKept).join(u'\n') + QStringLiteral("\n… (") + QString::number(lines.size() - kKept) +
           QStringLiteral(" more nodes omitted for brevity)");
}

}  // namespace tarnwell
