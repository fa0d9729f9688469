/*
 * Pins the wording of the analysis prompts by comparing them with full copies of the expected
 * text. The constants and small builders at the top assemble the expected system text from a tool
 * preamble, an introduction and a task paragraph. The tests then take a config, ask it for expand
 * or digest prompts, and check the text together with the tool set that goes with it. No model is
 * run, so a failure points at prompt assembly and not at the agent loop. Changing a prompt's
 * wording means changing the copy here as well.
 */
#include "app/analysis/project/analysis_prompts.h"

#include "app/llm/agent/tool_prompts.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Ends with a blank line, so the introduction is appended directly. The revision test splits the
// system text at blank lines and counts this as paragraph 0, so a blank line inside the text would
// shift its indexes.
const QString kPreamble = QStringLiteral(
    "You can call tools to look things up. Call one whenever the instructions below ask for it, and whenever you need "
    "a fact you do not have; never invent what a tool would return. When you have enough, answer in plain text "
    "without calling another tool.\n\n");

// Has no trailing newline, unlike the preamble. Each expectation adds the blank line before the
// task itself.
const QString kIntro = QStringLiteral(
    "You are building a mind map of a software project, one level at a time. The map shows what the project IS under "
    "one lens, never where its files are: the user already has a folder tree. Find out by using the code tools. "
    "code_manifest summarises the project, code_search finds where something is done (the best way to find things), "
    "code_list_directory and code_read_file confirm. Read line ranges, not whole files. Only files a tool returned to "
    "you exist for the purpose of this task.");

// Expected task for the root, where c is the kind of the children. It names only map_add_nodes as
// the way to finish, while the task for deeper nodes also offers map_declare_leaf.
QString topTask(const QString& lens, const QString& c, const QString& guide) {
    return "Task: the " + lens + " lens. Decompose the whole project into its " + c + "s: " + guide +
           " Find 5 to 9. Each is a named part of the project in the project's own vocabulary, not a folder of the "
           "repository. If a folder happens to be a good " + c + ", confirm that by reading, and give it a proper "
           "name. Finish by calling map_add_nodes once with all of them, kind \"" + c + "\", a one-sentence detail "
           "each, and in evidence the files or folders that show it. Never answer in plain text instead of calling "
           "map_add_nodes.";
}

// Expected task for a node below the root: k is the kind of the node being expanded and c the kind
// of its children. The rule is the only sentence that depends on depth: "Stay inside this ..." at
// level 1 and kFinest at level 2.
QString expandTask(const QString& lens, const QString& k, const QString& title, const QString& c, const QString& guide,
                   const QString& rule) {
    return "Task: the " + lens + " lens. Expand the " + k + " \"" + title + "\": find what it is made of, as " + c +
           "s. " + guide + " " + rule + " Search the code for where this " + k + " is implemented, read what you need "
           "— at most 8 files, a look at each is enough — then call map_add_nodes once with up to 12 children of kind "
           "\"" + c + "\". Do not repeat its siblings and do not invent: if there is nothing meaningful beneath it, "
           "call map_declare_leaf with the reason instead. Never answer in plain text instead of one of those two calls.";
}

// Used where the children land on the last level of the lens, such as a module whose children are
// units.
const QString kFinest = QStringLiteral("This is the finest level: every child must cite the file that implements it in "
                                       "evidence, and its title must be a name, never a file name.");

// The expected root title "shop — Architecture" takes its first word from the last part of this
// path, so changing the path breaks the expected texts.
std::shared_ptr<CodebaseAnalysisConfig> configFor(AnalysisLens lens) {
    return CodebaseAnalysisConfig::forProject(std::make_shared<ProjectFileSystem>(), lens, 49'152,
                                              QStringLiteral("/work/shop"), nullptr, std::chrono::seconds(600));
}

// The level indexes info.levels, so it has to be valid for the lens. Level 2 of the architecture
// lens gives kind "module" under a system and a layer. The three empty fields leave ancestors to
// the loop, and siblings and evidence unset.
NodeSpec childSpec(AnalysisLens lens, int level, const QString& key, const QString& title) {
    const LensInfo& info = lensInfoOf(lens);
    NodeSpec node{key, info.levels[level], level, title, {}, {}, {}};
    // Adds one ancestor per level above the node, outermost first. For level 2 that is "root" with
    // levels[0], then "a.b" with levels[1] and the title "Parent"; for level 0 nothing is added.
    for (int i = 0; i < level; ++i)
        node.ancestors << NodeAncestor{i == 0 ? QStringLiteral("root") : QStringLiteral("a.b"), info.levels[i],
                                       i == 0 ? QStringLiteral("shop — ") + info.title : QStringLiteral("Parent")};
    return node;
}

TEST(FillTemplate, OnePassAndUnknownNamesStay) {
    // The value put in for a is itself "{{b}}" and has to stay as it is, since filled text isn't
    // scanned again. A second pass would let a digest or title containing braces pull in other
    // values. Names with spaces or a hyphen don't count as placeholders.
    EXPECT_EQ(fillTemplate("{{a}} and {{b}} and {{ a }} and {{a-b}}", {{"a", "{{b}}"}, {"b", "B"}}),
              QStringLiteral("{{b}} and B and {{ a }} and {{a-b}}"));
    // An unknown name is kept visibly in the text instead of becoming empty. Digits and
    // underscores are allowed in a name, so x_1 is filled.
    EXPECT_EQ(fillTemplate("{{missing}}{{x_1}}", {{"x_1", "1"}}), QStringLiteral("{{missing}}1"));
    // The match takes the inner pair of braces on each side, leaving one literal brace at either
    // end.
    EXPECT_EQ(fillTemplate("{{{a}}}", {{"a", "A"}}), QStringLiteral("{A}"));
}

TEST(AnalysisPrompts, GoldenTextsPerLensAndLevel) {
    struct Case {
        AnalysisLens lens;
        int level;
        QString system;
        QString lastUserLine;
    };
    const QString A = QStringLiteral("Architecture");
    const QString F = QStringLiteral("Features");
    const QString D = QStringLiteral("Data model");
    const QString T = QStringLiteral("Tech stack");
    // The guide sentences describe the kind of the children, not of the node being expanded. The
    // layer guide therefore belongs to the root row and the module guide to the row that expands a
    // layer.
    const QString layer = QStringLiteral("A layer is a major part of the system with its own responsibility, such as "
                                         "the user interface, the domain logic, storage, integrations or build and "
                                         "packaging.");
    const QString module = QStringLiteral("A module is a cohesive piece inside a layer that the rest of the code "
                                          "depends on as a whole, such as a subsystem or a feature area.");
    const QString area = QStringLiteral("An area is a group of things a user of the product can do, such as "
                                        "authoring, sharing or settings.");
    const QString feature = QStringLiteral("A feature is one capability a user would name, such as \"export to PDF\".");
    const QString behaviour = QStringLiteral("A behaviour is one concrete rule or step of a feature; cite the code "
                                             "that does it.");
    const QString aggregate = QStringLiteral("An aggregate is a cluster of data that changes together and is stored or "
                                             "loaded as one, such as an order with its lines.");
    const QString entity = QStringLiteral("An entity is a thing with its own identity inside an aggregate.");
    const QString field = QStringLiteral("A field is one attribute of an entity; cite where it is declared.");
    const QString category = QStringLiteral("A category is a kind of technology the project relies on, such as "
                                            "language, UI framework, storage, testing, build and deployment.");
    const QString technology = QStringLiteral("A technology is one named tool, library or service in that category.");
    const QString detail = QStringLiteral("A detail is one fact about how it is used or configured; cite where.");
    const QString unit = QStringLiteral("A unit is one class, service or component with a single job; cite its files.");
    // The declared return type matters: where Qt's string builder is enabled, + yields a proxy
    // that refers to its operands, and an inferred type would return that proxy instead of a
    // finished string.
    const auto stay = [](const QString& k) -> QString {
        return "Stay inside this " + k + "; do not describe the rest of the project.";
    };
    // The example key is the child kind followed by ".storage" in every lens, so "field" gives
    // "field.storage".
    const auto children = [](const QString& c) -> QString {
        return "Children get kind \"" + c + "\" and a key of lower-case dotted words, such as \"" + c + ".storage\".";
    };
    // Four lenses with levels 0 to 2 each. In a row the child kind appears in both the task and
    // the last user line, and it becomes the parent kind of the next row: layer, then module, then
    // unit.
    const Case cases[] = {
        {AnalysisLens::architecture, 0, topTask(A, "layer", layer), children("layer")},
        {AnalysisLens::architecture, 1, expandTask(A, "layer", "Node", "module", module, stay("layer")), children("module")},
        {AnalysisLens::architecture, 2, expandTask(A, "module", "Node", "unit", unit, kFinest), children("unit")},
        {AnalysisLens::features, 0, topTask(F, "area", area), children("area")},
        {AnalysisLens::features, 1, expandTask(F, "area", "Node", "feature", feature, stay("area")), children("feature")},
        {AnalysisLens::features, 2, expandTask(F, "feature", "Node", "behaviour", behaviour, kFinest),
         children("behaviour")},
        {AnalysisLens::datamodel, 0, topTask(D, "aggregate", aggregate), children("aggregate")},
        {AnalysisLens::datamodel, 1, expandTask(D, "aggregate", "Node", "entity", entity, stay("aggregate")),
         children("entity")},
        {AnalysisLens::datamodel, 2, expandTask(D, "entity", "Node", "field", field, kFinest), children("field")},
        {AnalysisLens::techstack, 0, topTask(T, "category", category), children("category")},
        {AnalysisLens::techstack, 1, expandTask(T, "category", "Node", "technology", technology, stay("category")),
         children("technology")},
        {AnalysisLens::techstack, 2, expandTask(T, "technology", "Node", "detail", detail, kFinest), children("detail")},
    };
    for (const Case& c : cases) {
        // Names the lens and level in a failure message, because all the rows share the same
        // expectations.
        SCOPED_TRACE(name(c.lens).toStdString() + " " + std::to_string(c.level));
        const auto config = configFor(c.lens);
        // The root comes from the config, which knows its title and key. The other levels use the
        // title "Node" that the table expects.
        const NodeSpec node = c.level == 0 ? config->rootNodeSpec() : childSpec(c.lens, c.level, "a.b.c", "Node");
        const auto state = std::make_shared<CodebaseScanState>();
        const AnalysisPromptSpec prompt = config->expandPrompt(node, state, QStringLiteral("A shop."), {"a.b"});
        EXPECT_EQ(prompt.key, c.level == 0 ? QStringLiteral("codebase.top_level") : QStringLiteral("codebase.expand"));
        EXPECT_EQ(prompt.systemText, kPreamble + kIntro + "\n\n" + c.system);
        // Only the closing line is compared here. The digest, lens and position lines above it are
        // covered by the next test.
        EXPECT_EQ(prompt.userText.split('\n').last(), c.lastUserLine);
        EXPECT_EQ(prompt.mapToolNames, (QStringList{"map_add_nodes", "map_declare_leaf"}));
        // Compares pointers: the tools have to write into the very state the caller passed, or
        // accepted children would never reach it.
        EXPECT_EQ(prompt.toolSet->scanState(), state);
        // Keys already on the map go to the tool set, although the expected system text doesn't
        // mention them.
        EXPECT_EQ(prompt.toolSet->existingKeys(), QSet<QString>{"a.b"});
        EXPECT_EQ(prompt.toolSet->node(), node);
    }
}

TEST(AnalysisPrompts, UserTextOfTheRootAndOfADeepNode) {
    const auto config = configFor(AnalysisLens::architecture);
    // The digest is passed with spaces and a newline around it, and the expected text shows them
    // trimmed.
    const AnalysisPromptSpec root =
        config->expandPrompt(config->rootNodeSpec(), std::make_shared<CodebaseScanState>(), "  A shop app.\n ", {});
    // A root has no ancestors, siblings or evidence, and the lines for these are left out
    // completely instead of being printed empty.
    EXPECT_EQ(root.userText, QStringLiteral("Project digest:\nA shop app.\n\nLens: Architecture (system > layer > "
                                            "module > unit).\nExpand: system \"shop — Architecture\" (key root).\n"
                                            "Children get kind \"layer\" and a key of lower-case dotted words, such as "
                                            "\"layer.storage\"."));

    // Fills every optional part: two ancestors, two siblings and two places. The fields after the
    // title follow that order, and each produces one extra line in the user text.
    NodeSpec module{"module.cache", "module", 2, "Cache",
                    {{"root", "system", "shop — Architecture"}, {"layer.storage", "layer", "Storage"}},
                    {"module.files", "module.db"}, {"lib/cache.dart", "lib/storage"}};
    const AnalysisPromptSpec deep = config->expandPrompt(module, std::make_shared<CodebaseScanState>(), "Digest", {});
    // The ancestors are joined from the outermost inwards with " > ". The node itself appears only
    // in the "Expand" line, and the child kind "unit" is the level after "module".
    EXPECT_EQ(deep.userText,
              QStringLiteral("Project digest:\nDigest\n\nLens: Architecture (system > layer > module > unit).\n"
                             "Expand: module \"Cache\" (key module.cache).\n"
                             "It sits under: system \"shop — Architecture\" > layer \"Storage\".\n"
                             "Its siblings already on the map (do not repeat them): module.files, module.db.\n"
                             "Where it and its parent were found (a place to start, not a limit): lib/cache.dart, "
                             "lib/storage.\n"
                             "Children get kind \"unit\" and a key of lower-case dotted words, such as \"unit.storage\"."));
}

TEST(AnalysisPrompts, RevisionAndRelationInstructionsFollowTheAllowedTools) {
    ExpansionScope scope;
    scope.key = QStringLiteral("layer.storage");
    // The four nodes test which ones count as earlier children. Only cache and files qualify: both
    // sit directly beneath layer.storage and were written by the analysis.
    ScopedNode cache;
    cache.key = QStringLiteral("module.cache");
    cache.parentKey = QStringLiteral("layer.storage");
    cache.title = QStringLiteral("Cache");
    cache.detail = QStringLiteral("Keeps reads.");
    cache.writtenByAnalysis = true;
    // Copying cache keeps the parent key and the analysis flag. With its detail cleared, files is
    // expected in the listing without brackets.
    ScopedNode files = cache;
    files.key = QStringLiteral("module.files");
    files.title = QStringLiteral("Files");
    files.detail.clear();
    ScopedNode users = cache;
    users.key = QStringLiteral("module.mine");
    // A node not written by the analysis is left out of the listing, even though its parent key
    // matches.
    users.writtenByAnalysis = false;
    ScopedNode grandchild = cache;
    grandchild.key = QStringLiteral("unit.lru");
    // Sits beneath module.cache and not directly beneath the expanded layer, so it is left out
    // too.
    grandchild.parentKey = QStringLiteral("module.cache");
    scope.nodes = {cache, users, grandchild, files};

    // Expected when neither update nor delete is allowed. It lacks the request to say nothing
    // about children that are still right, which appears only with one of those tools.
    const QString plain = QStringLiteral(
        "This layer was analysed before; the message lists the children it has on the map. Check them against the code "
        "as it is now. Then finish as usual: map_add_nodes with every child that belongs here, keeping the key of each "
        "one still there, or map_declare_leaf.");
    const QString head = QStringLiteral(
        "This layer was analysed before; the message lists the children it has on the map. Check them against the code "
        "as it is now, and say nothing about one that is still right. ");
    const QString finish = QStringLiteral("Then finish as usual: map_add_nodes with every child that belongs here, "
                                          "keeping the key of each one still there, or map_declare_leaf.");
    const QString update = QStringLiteral("If the name, sentence or files of one are wrong, call map_update_node with "
                                          "only what differs. ");
    const QString remove = QStringLiteral("If the code of one is gone, call map_delete_node with the reason. ");
    const QString relate = QStringLiteral("When you see that one part of the project depends on another, note it with "
                                          "map_relate_nodes, by their keys; a key that is not on the map yet is fine.");
    // The tail holds the paragraphs expected after the preamble, introduction and task.
    struct Case {
        QStringList tools;
        bool withScope;
        QStringList tail;
    };
    const QStringList base{"map_add_nodes", "map_declare_leaf"};
    // Update and delete sentences go into one paragraph between head and finish, while the
    // relation sentence forms its own. The last two rows have no scope: relating still adds its
    // paragraph, but map_update_node alone adds nothing, as there are no earlier children to
    // revise.
    const Case cases[] = {
        {base, true, {plain}},
        {base + QStringList{"map_update_node"}, true, {head + update + finish}},
        {base + QStringList{"map_delete_node"}, true, {head + remove + finish}},
        {base + QStringList{"map_update_node", "map_delete_node", "map_relate_nodes"}, true,
         {head + update + remove + finish, relate}},
        {base + QStringList{"map_relate_nodes"}, false, {relate}},
        {base + QStringList{"map_update_node"}, false, {}},
    };
    const NodeSpec layer{"layer.storage", "layer", 1, "Storage", {}, {}, {}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tools.join(',').toStdString());
        // Made anew for each case, because mapTools and scopeProvider are set on it and would
        // otherwise carry over to the next row.
        const auto config = configFor(AnalysisLens::architecture);
        config->mapTools = c.tools;
        // Captures the scope by reference, which is fine because scope is declared outside the
        // loop and outlives the config.
        if (c.withScope) config->scopeProvider = [&](const NodeSpec&) { return scope; };
        const AnalysisPromptSpec prompt = config->expandPrompt(layer, std::make_shared<CodebaseScanState>(), "D", {});
        const QStringList paragraphs = prompt.systemText.split(QStringLiteral("\n\n"));
        // Skips paragraphs 0 to 2. An empty tail therefore also proves that nothing was appended
        // after the task.
        EXPECT_EQ(paragraphs.mid(3), c.tail);
        EXPECT_EQ(prompt.mapToolNames, c.tools);
        // Starts with a newline because the listing is a line of its own at the very end of the
        // user text. The order follows scope.nodes once the other two are left out.
        const QString earlier = QStringLiteral("\nAlready beneath it from an earlier analysis: module.cache \"Cache\" "
                                               "(Keeps reads.), module.files \"Files\".");
        // Compares two booleans, so the listing has to be present with a scope and absent without
        // one.
        EXPECT_EQ(prompt.userText.endsWith(earlier), c.withScope);
        // Without a provider, removals still get a scope in which no key is found.
        EXPECT_EQ(prompt.toolSet->scope().has_value(),
                  c.withScope || c.tools.contains("map_update_node") || c.tools.contains("map_delete_node"));
    }
}

TEST(AnalysisPrompts, DigestAndTheMapLanguage) {
    const auto config = configFor(AnalysisLens::features);
    const AnalysisPromptSpec digest = config->digestPrompt(config->rootNodeSpec());
    EXPECT_EQ(digest.key, QStringLiteral("codebase.digest"));
    EXPECT_EQ(digest.userText, QStringLiteral("Write the project digest."));
    EXPECT_EQ(digest.systemText,
              kPreamble + kIntro +
                  "\n\nTask: write the project digest. Call code_manifest first. If it does not tell you what the "
                  "project is for, read its README or its main entry point with code_read_file, a few dozen lines at "
                  "most. Then answer in plain text, under 200 words, with: what the project is for; its languages and "
                  "build system; its entry points; and its top-level shape in terms of what the parts DO, not what "
                  "their folders are called. Later requests will see only this digest, not the files you read, so be "
                  "specific. Do not call map_add_nodes or map_declare_leaf.");
    // The digest can't change the map: it names no map tools, has no scan state to write to, and
    // its permission to write the map is off.
    EXPECT_TRUE(digest.mapToolNames.isEmpty());
    EXPECT_EQ(digest.toolSet->scanState(), nullptr);
    EXPECT_FALSE(digest.toolSet->permissions()->mapWrite);

    // Wraps the config and appends a language paragraph to its prompts. The spaces around the name
    // are trimmed, since the expected sentence reads "in German."
    const MapLanguagePrompts german(config, QStringLiteral(" German "));
    const NodeSpec root = config->rootNodeSpec();
    const AnalysisPromptSpec expanded = german.expandPrompt(root, std::make_shared<CodebaseScanState>(), "D", {});
    // Only the ending is checked, because the language paragraph has to come after everything else
    // in the system text.
    EXPECT_TRUE(expanded.systemText.endsWith(
        QStringLiteral("\n\nMap language: write every title, detail and reason in German. A name taken from the code "
                       "(a class, a function, a file, a package, a product) is never translated: keep it exactly as "
                       "the code spells it. Keys, kinds and paths stay as they are.")));
    // The digest stays free of the language instruction, which speaks only of map titles, details
    // and reasons.
    EXPECT_EQ(german.digestPrompt(root).systemText, digest.systemText);
    // None of these adds a paragraph: English in any case of letters isn't claimed beyond the
    // lower-case form tested here, and the other two are a single letter and a name with an
    // exclamation mark.
    for (const char* language : {"english", "x", "Deutsch!"}) {
        const MapLanguagePrompts none(config, QString::fromUtf8(language));
        // Each side gets a scan state of its own, since only the text is compared. The streamed
        // language tells which entry of the loop failed.
        EXPECT_EQ(none.expandPrompt(root, std::make_shared<CodebaseScanState>(), "D", {}).systemText,
                  config->expandPrompt(root, std::make_shared<CodebaseScanState>(), "D", {}).systemText)
            << language;
    }
}

}  // namespace
}  // namespace tarnwell
