/*
 * Builds the text and tool set for each request of an analysis. An expansion picks a task by the
 * node's level, fills its placeholders from the lens, adds revision and relation paragraphs
 * according to the map tools on offer, and puts what is specific to the node into the user text.
 * The digest request comes first in the flow, since its answer is passed to the expansions as
 * plain text. The wording and the offered tools must agree: a paragraph naming an optional map
 * tool is added only when mapTools lists that tool.
 */
#include "app/analysis/project/analysis_prompts.h"

#include "app/llm/agent/tool_prompts.h"

#include <QRegularExpression>

namespace tarnwell {

namespace {

// Spelled as in mapTools, because expandPrompt looks for these exact strings there. The default
// mapTools holds none of the three, so updating, deleting and relating are extras a configuration
// has to add.
const QString kUpdateNode = QStringLiteral("map_update_node");
const QString kDeleteNode = QStringLiteral("map_delete_node");
const QString kRelateNodes = QStringLiteral("map_relate_nodes");

const QString kIntroduction = QStringLiteral(
    "You are building a mind map of a software project, one level at a time. The map shows what the project IS under "
    "one lens, never where its files are: the user already has a folder tree. Find out by using the code tools. "
    "code_manifest summarises the project, code_search finds where something is done (the best way to find things), "
    "code_list_directory and code_read_file confirm. Read line ranges, not whole files. Only files a tool returned to "
    "you exist for the purpose of this task.");

// Used for level 0 only. It offers no way out through map_declare_leaf, unlike the expansion task,
// and its range of 5 to 9 is fixed in the wording rather than taken from {{max}}.
const QString kTopLevelTask = QStringLiteral(
    "Task: the {{lens}} lens. Decompose the whole project into its {{childKind}}s: {{childGuide}} Find 5 to 9. Each is "
    "a named part of the project in the project's own vocabulary, not a folder of the repository. If a folder happens "
    "to be a good {{childKind}}, confirm that by reading, and give it a proper name. Finish by calling map_add_nodes "
    "once with all of them, kind \"{{childKind}}\", a one-sentence detail each, and in evidence the files or folders "
    "that show it. Never answer in plain text instead of calling map_add_nodes.");

const QString kExpansionTask = QStringLiteral(
    "Task: the {{lens}} lens. Expand the {{kind}} \"{{title}}\": find what it is made of, as {{childKind}}s. "
    "{{childGuide}} {{levelRule}} Search the code for where this {{kind}} is implemented, read what you need — at most "
    "8 files, a look at each is enough — then call map_add_nodes once with up to {{max}} children of kind "
    "\"{{childKind}}\". Do not repeat its siblings and do not invent: if there is nothing meaningful beneath it, call "
    "map_declare_leaf with the reason instead. Never answer in plain text instead of one of those two calls.");

const QString kFinestLevelRule = QStringLiteral(
    "This is the finest level: every child must cite the file that implements it in evidence, and its title must be "
    "a name, never a file name.");

// For a configuration that has neither the update nor the delete tool: changes can then be
// expressed only by the closing map_add_nodes call, which is why keeping the existing keys is
// stressed.
const QString kPlainRevision = QStringLiteral(
    "This {{kind}} was analysed before; the message lists the children it has on the map. Check them against the code "
    "as it is now. Then finish as usual: map_add_nodes with every child that belongs here, keeping the key of each one "
    "still there, or map_declare_leaf.");

// No space follows {{revise}}, because each sentence put there ends with its own. One or two
// sentences therefore join the next one cleanly.
const QString kToolRevision = QStringLiteral(
    "This {{kind}} was analysed before; the message lists the children it has on the map. Check them against the code "
    "as it is now, and say nothing about one that is still right. {{revise}}Then finish as usual: map_add_nodes with "
    "every child that belongs here, keeping the key of each one still there, or map_declare_leaf.");

const QString kRelationInstruction = QStringLiteral(
    "When you see that one part of the project {{verb}} another, note it with map_relate_nodes, by their keys; a key "
    "that is not on the map yet is fine.");

// Goes into the prompt without fillTemplate, so a placeholder added here would reach the model
// unfilled. The ban on the map tools matches the empty tool list digestPrompt returns.
const QString kDigestTask = QStringLiteral(
    "Task: write the project digest. Call code_manifest first. If it does not tell you what the project is for, read "
    "its README or its main entry point with code_read_file, a few dozen lines at most. Then answer in plain text, "
    "under 200 words, with: what the project is for; its languages and build system; its entry points; and its "
    "top-level shape in terms of what the parts DO, not what their folders are called. Later requests will see only "
    "this digest, not the files you read, so be specific. Do not call map_add_nodes or map_declare_leaf.");

// Looks up the guide by lens name and child level, for example "features/area". The keys must
// follow the level names in lensInfoOf: renaming a level there without changing it here yields an
// empty string, and the task silently loses its guide. The first level of each lens has no entry
// because it is never a child.
QString childGuide(AnalysisLens lens, const QString& childLevel) {
    static const QMap<QString, QString> guides{
        {QStringLiteral("architecture/layer"),
         QStringLiteral("A layer is a major part of the system with its own responsibility, such as the user "
                        "interface, the domain logic, storage, integrations or build and packaging.")},
        {QStringLiteral("architecture/module"),
         QStringLiteral("A module is a cohesive piece inside a layer that the rest of the code depends on as a whole, "
                        "such as a subsystem or a feature area.")},
        {QStringLiteral("architecture/unit"),
         QStringLiteral("A unit is one class, service or component with a single job; cite its files.")},
        {QStringLiteral("features/area"),
         QStringLiteral("An area is a group of things a user of the product can do, such as authoring, sharing or "
                        "settings.")},
        {QStringLiteral("features/feature"),
         QStringLiteral("A feature is one capability a user would name, such as \"export to PDF\".")},
        {QStringLiteral("features/behaviour"),
         QStringLiteral("A behaviour is one concrete rule or step of a feature; cite the code that does it.")},
        {QStringLiteral("datamodel/aggregate"),
         QStringLiteral("An aggregate is a cluster of data that changes together and is stored or loaded as one, "
                        "such as an order with its lines.")},
        {QStringLiteral("datamodel/entity"),
         QStringLiteral("An entity is a thing with its own identity inside an aggregate.")},
        {QStringLiteral("datamodel/field"),
         QStringLiteral("A field is one attribute of an entity; cite where it is declared.")},
        {QStringLiteral("techstack/category"),
         QStringLiteral("A category is a kind of technology the project relies on, such as language, UI framework, "
                        "storage, testing, build and deployment.")},
        {QStringLiteral("techstack/technology"),
         QStringLiteral("A technology is one named tool, library or service in that category.")},
        {QStringLiteral("techstack/detail"),
         QStringLiteral("A detail is one fact about how it is used or configured; cite where.")},
    };
    return guides.value(name(lens) + u'/' + childLevel);
}

QString quoted(const QString& text) { return u'"' + text + u'"'; }

}  // namespace

// Copies the text between matches and swaps each match for its value. In "a {{kind}} b" the match
// spans 2 to 10: "a " is copied, the value follows, from becomes 10 and the tail " b" is added at
// the end. Inserted values are not scanned again, so a node title that itself contains "{{max}}"
// stays literal.
QString fillTemplate(const QString& text, const QMap<QString, QString>& values) {
    static const QRegularExpression placeholder(QStringLiteral("\\{\\{(\\w+)\\}\\}"));
    QString filled;
    qsizetype from = 0;
    for (auto it = placeholder.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        filled += QStringView(text).mid(from, match.capturedStart() - from);
        const auto value = values.constFind(match.captured(1));
        // An unknown name puts the whole match back, braces included, so a misspelt placeholder
        // shows up in the prompt instead of vanishing.
        filled += value != values.cend() ? *value : match.captured(0);
        from = match.capturedEnd();
    }
    return filled + QStringView(text).mid(from);
}

// Needs node.level between 0 and 2: the lens has four levels and the child's is read at n + 1, so
// a node on the last level cannot be expanded. The object must also be owned by a shared pointer,
// since self() hands that ownership to the tool set.
AnalysisPromptSpec CodebaseAnalysisConfig::expandPrompt(const NodeSpec& node, std::shared_ptr<CodebaseScanState> state,
                                                        const QString& digest, const QStringList& existingKeys) const {
    const LensInfo& info = lensInfoOf(lens);
    const int n = node.level;
    const QString K = info.levels[n];
    const QString C = info.levels[n + 1];
    // True when the children land on the last level. With four levels that is n = 2, as 2 + 1
    // equals 4 - 1; the children must then cite files, while higher levels are told to stay inside
    // their parent.
    const bool finest = n + 1 == int(info.levels.size()) - 1;
    // One map serves both tasks, and a template simply ignores the values it does not mention. The
    // top-level task, for instance, uses neither title, levelRule nor max. The limit of 12 is only
    // wording at this point.
    const QMap<QString, QString> values{
        {QStringLiteral("lens"), info.title},
        {QStringLiteral("kind"), K},
        {QStringLiteral("title"), node.title},
        {QStringLiteral("childKind"), C},
        {QStringLiteral("childGuide"), childGuide(lens, C)},
        {QStringLiteral("levelRule"),
         finest ? kFinestLevelRule
                : QString(QStringLiteral("Stay inside this ") + K +
                          QStringLiteral("; do not describe the rest of the project."))},
        {QStringLiteral("max"), QStringLiteral("12")},
    };
    QStringList body{kIntroduction + QStringLiteral("\n\n") + fillTemplate(n == 0 ? kTopLevelTask : kExpansionTask, values)};

    const bool mayUpdate = mapTools.contains(kUpdateNode);
    const bool mayDelete = mapTools.contains(kDeleteNode);
    std::optional<ExpansionScope> scope;
    // A provider decides the scope whatever tools are on offer, so earlier children can be known
    // even without update or delete. With no provider but one of those tools, the scope holds just
    // this node's key and no nodes. Otherwise it stays empty.
    if (scopeProvider) {
        scope = scopeProvider(node);
    } else if (mayUpdate || mayDelete) {
        scope = ExpansionScope{};
        scope->key = node.key;
    }
    // Only direct children the analysis wrote itself are listed for checking. Deeper descendants
    // and children from elsewhere are left out of the text, though the tool set still receives the
    // whole scope.
    QList<ScopedNode> earlier;
    if (scope)
        for (const ScopedNode& scoped : std::as_const(scope->nodes))
            if (scoped.parentKey == node.key && scoped.writtenByAnalysis) earlier << scoped;

    // A node without earlier children gets no revision paragraph, even when the update and delete
    // tools are on offer.
    if (!earlier.isEmpty()) {
        if (!mayUpdate && !mayDelete) {
            body << fillTemplate(kPlainRevision, {{QStringLiteral("kind"), K}});
        } else {
            // Built sentence by sentence so the model is told only about tools it has. At least
            // one of the two applies in this branch, so the text is never empty.
            QString revise;
            if (mayUpdate)
                revise += QStringLiteral("If the name, sentence or files of one are wrong, call map_update_node with "
                                         "only what differs. ");
            if (mayDelete) revise += QStringLiteral("If the code of one is gone, call map_delete_node with the reason. ");
            body << fillTemplate(kToolRevision, {{QStringLiteral("kind"), K}, {QStringLiteral("revise"), revise}});
        }
    }
    if (mapTools.contains(kRelateNodes)) body << fillTemplate(kRelationInstruction, {{QStringLiteral("verb"), info.verb}});

    // The user text carries what changes from node to node, leaving the rules to the system text.
    // The empty entry becomes a blank line after the digest once the lines are joined.
    QStringList lines{QStringLiteral("Project digest:"), digest.trimmed(), QString(),
                      QStringLiteral("Lens: ") + info.title + QStringLiteral(" (") +
                          QStringList(info.levels.begin(), info.levels.end()).join(QStringLiteral(" > ")) +
                          QStringLiteral(")."),
                      QStringLiteral("Expand: ") + K + u' ' + quoted(node.title) + QStringLiteral(" (key ") + node.key +
                          QStringLiteral(").")};
    // A root node has no ancestors, and the line is left out rather than written with an empty
    // chain. Siblings and places below are handled the same way.
    if (!node.ancestors.isEmpty()) {
        QStringList chain;
        for (const NodeAncestor& ancestor : node.ancestors) chain << ancestor.kind + u' ' + quoted(ancestor.title);
        lines << QStringLiteral("It sits under: ") + chain.join(QStringLiteral(" > ")) + u'.';
    }
    if (!node.siblingKeys.isEmpty())
        lines << QStringLiteral("Its siblings already on the map (do not repeat them): ") +
                     node.siblingKeys.join(QStringLiteral(", ")) + u'.';
    if (!node.places.isEmpty())
        lines << QStringLiteral("Where it and its parent were found (a place to start, not a limit): ") +
                     node.places.join(QStringLiteral(", ")) + u'.';
    // The sample key starts with the child kind, so children of a layer in the architecture lens
    // see "module.storage".
    lines << QStringLiteral("Children get kind ") + quoted(C) +
                 QStringLiteral(" and a key of lower-case dotted words, such as ") + quoted(C + QStringLiteral(".storage")) +
                 u'.';
    QString user = lines.join(u'\n');
    // Gives the keys as well as the titles, because the revision paragraph asks the model to keep
    // the key of each child that remains. An empty detail drops its brackets too.
    if (!earlier.isEmpty()) {
        QStringList items;
        for (const ScopedNode& child : std::as_const(earlier))
            items << child.key + u' ' + quoted(child.title) +
                         (child.detail.isEmpty() ? QString() : QString(QStringLiteral(" (") + child.detail + u')'));
        user += QStringLiteral("\nAlready beneath it from an earlier analysis: ") + items.join(QStringLiteral(", ")) + u'.';
    }

    // Body paragraphs are joined by blank lines into one preamble section. The existing keys
    // become a set, which drops duplicates and their order. The tool set shares this configuration
    // and takes over state, so state must not be used after this point.
    return AnalysisPromptSpec{
        n == 0 ? QStringLiteral("codebase.top_level") : QStringLiteral("codebase.expand"),
        toolUsePreamble({body.join(QStringLiteral("\n\n"))}), user,
        std::make_shared<CodebaseToolSet>(self(), node, std::move(state),
                                          QSet<QString>(existingKeys.begin(), existingKeys.end()), scope),
        mapTools};
}

// The tool set gets no scan state, known keys or scope, and mapToolNames stays empty, so this run
// is expected to end in plain text.
AnalysisPromptSpec CodebaseAnalysisConfig::digestPrompt(const NodeSpec& root) const {
    return AnalysisPromptSpec{QStringLiteral("codebase.digest"),
                              toolUsePreamble({kIntroduction + QStringLiteral("\n\n") + kDigestTask}),
                              QStringLiteral("Write the project digest."), std::make_shared<CodebaseToolSet>(self(), root),
                              {}};
}

// Appends the language rule last, after the finished system text, and leaves the user text alone.
// For English or a name that mapLanguageInstruction turns down, the prompt equals the plain one.
// The digest never gets the rule, as digestPrompt goes straight to the configuration.
AnalysisPromptSpec MapLanguagePrompts::expandPrompt(const NodeSpec& node, std::shared_ptr<CodebaseScanState> state,
                                                    const QString& digest, const QStringList& existingKeys) const {
    AnalysisPromptSpec prompt = config_->expandPrompt(node, std::move(state), digest, existingKeys);
    if (const std::optional<QString> instruction = mapLanguageInstruction(language_))
        prompt.systemText += QStringLiteral("\n\n") + *instruction;
    return prompt;
}

}  // namespace tarnwell
