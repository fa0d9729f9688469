/*
 * Tests the rules that decide whether and how a codebase analysis may run: read budgets derived
 * from context windows, the precheck against the model catalogue, preparation of a project, and
 * the texts shown for the model's state. Most tests walk a table of cases and compare exact
 * numbers or wording, so a changed limit or sentence must be changed here too. The later tests tie
 * the parts together by passing the settings from analysisModelStatus to precheckAnalysis.
 */
#include "app/analysis/project/analysis_config.h"

#include "tests/analysis/project_test_support.h"
#include "tests/support/run_task.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// Written out rather than taken from supportedModelsText(), so a change to the catalogue shows up
// as a failure. The refusals and status details below are built from it.
const QString kSupported = QStringLiteral("Qwen 3.8 (27B) on Ollama or LM Studio");
const QString kTooSmall =
    QStringLiteral("The context window this model gets on this computer is too small to analyse a codebase.");

// Settings count as loaded by default; the loading case clears the flag itself. An empty base URL
// stands for the provider's default address on this computer.
AiSettings settingsFor(const QString& provider, const QString& model, const QString& baseUrl = QString()) {
    AiSettings settings;
    settings.loaded = true;
    settings.providerId = provider;
    settings.model = model;
    settings.baseUrl = baseUrl;
    return settings;
}

// Covers the step from output size and context window to characters that may be read, including a
// window that is unknown, exhausted or very large.
TEST(AgentCharBudget, ReservesTokensAndCapsTheCharacters) {
    struct Case {
        qint64 output;
        std::optional<qint64> window;
        qint64 characters;
    };
    // Where a window is known, the characters are (window - output - 7,440) * 3. So 16,384 - 4,000
    // - 7,440 = 4,944 tokens give 14,832 characters, and 11,440 leaves exactly 0. A smaller window
    // also gives 0, not a negative count. An unknown window falls back to 49,152, and the
    // million-token window is cut to 262,144.
    const Case cases[] = {
        {4'000, std::nullopt, 49'152},
        {4'000, 16'384, 14'832},
        {4'000, 24'000, 37'680},
        {4'000, 11'440, 0},  // nothing left after the reserve
        {4'000, 11'000, 0},
        {8'192, 1'000'000, 262'144},
    };
    for (const Case& c : cases) {
        const AgentCharBudget budget = agentCharBudget(c.output, c.window);
        // The -1 merely prints an unknown window in the failure message.
        EXPECT_EQ(budget.characters, c.characters) << c.output << " " << c.window.value_or(-1);
        // The window is handed back as given, also when it is unknown.
        EXPECT_EQ(budget.window, c.window);
    }
}

TEST(LearnedWindow, TheSmallerKnownOfCeilingAndAffordable) {
    EXPECT_EQ(learnedWindow(std::nullopt), std::nullopt);
    // The first field alone teaches nothing about the window; just the second and third count.
    EXPECT_EQ(learnedWindow(ContextLimit{32'000, std::nullopt, std::nullopt}), std::nullopt);
    EXPECT_EQ(learnedWindow(ContextLimit{std::nullopt, 16'384, std::nullopt}), 16'384);
    EXPECT_EQ(learnedWindow(ContextLimit{std::nullopt, std::nullopt, 9'000}), 9'000);
    // With both known the smaller wins, whichever field holds it: 16,384 as the second here,
    // 20,000 as the third in the next line.
    EXPECT_EQ(learnedWindow(ContextLimit{1, 16'384, 20'000}), 16'384);
    EXPECT_EQ(learnedWindow(ContextLimit{1, 30'000, 20'000}), 20'000);
}

// Each row either expects a refusal with its exact message or an accepted config whose values are
// then checked.
TEST(PrecheckAnalysis, RefusesUnsupportedModelsAndSmallWindowsAgainstTheCatalogue) {
    struct Case {
        QString provider;
        QString model;
        // Empty means nothing has been learned about the window yet, which is accepted with the
        // default read budget.
        std::optional<ContextLimit> limit;
        // When set, the row expects a refusal, and readBytes and deadline are not looked at.
        std::optional<QString> refusal;
        qint64 readBytes = 0;
        std::chrono::seconds deadline{0};
    };
    // Fills the second field, the one the edge cases below vary.
    const auto ceiling = [](int tokens) { return ContextLimit{std::nullopt, tokens, std::nullopt}; };
    const QString tail = QStringLiteral(" is not supported for analysis yet. Codebase analysis needs ") + kSupported + u'.';
    // The smallest accepted window leaves 8,192 tokens for reading: 23,824 passes with 8,192 * 3 =
    // 24,576 bytes, and 23,823 is refused. The row with 200,000 and 20,000 shows that the smaller
    // value decides, as 20,000 leaves just 4,368. The lookup goes by provider and model together,
    // so Ollama's tag under LM Studio or a custom endpoint is merely "This model".
    const Case cases[] = {
        {"ollama", "qwen3.8:27b", std::nullopt, std::nullopt, 49'152, std::chrono::seconds(1'200)},
        {"lmstudio", "qwen/qwen3.8-27b", std::nullopt, std::nullopt, 49'152, std::chrono::seconds(1'200)},
        // 8,192 output tokens and 7,440 reserved leave exactly 8,192 tokens.
        {"ollama", "qwen3.8:27b", ceiling(23'824), std::nullopt, 24'576, std::chrono::seconds(1'200)},
        {"ollama", "qwen3.8:27b", ceiling(23'823), kTooSmall},
        {"ollama", "qwen3.8:27b", ContextLimit{std::nullopt, 200'000, 20'000}, kTooSmall},
        {"ollama", "qwen3.8:27b", ceiling(1'000'000), std::nullopt, 262'144, std::chrono::seconds(1'200)},
        {"ollama", "qwen2.5:7b", std::nullopt, QStringLiteral("Qwen 2.5 (7B)") + tail},
        {"ollama", "qwen3.6:35b-a3b", std::nullopt, QStringLiteral("Qwen 3.6 (35B-A3B)") + tail},  // unproven
        {"ollama", "my-model", std::nullopt, QStringLiteral("This model") + tail},
        {"openai", "gpt-5", std::nullopt, QStringLiteral("GPT-5") + tail},
        {"custom", "qwen3.8:27b", std::nullopt, QStringLiteral("This model") + tail},
        {"lmstudio", "qwen3.8:27b", std::nullopt, QStringLiteral("This model") + tail},
    };
    auto fileSystem = std::make_shared<ProjectFileSystem>();
    for (const Case& c : cases) {
        // Names the row in any failure below, since all rows share the same checks.
        SCOPED_TRACE(QString(c.provider + u' ' + c.model).toStdString());
        const AnalysisPrecheck precheck = precheckAnalysis(fileSystem, c.limit, AnalysisLens::features,
                                                           QStringLiteral("/work/shop"), settingsFor(c.provider, c.model));
        if (c.refusal) {
            // ASSERT rather than EXPECT, because std::get would throw on the other alternative.
            ASSERT_TRUE(std::holds_alternative<AnalysisPrecheckRefused>(precheck));
            EXPECT_EQ(std::get<AnalysisPrecheckRefused>(precheck).message, *c.refusal);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<AnalysisPrecheckAccepted>(precheck));
        const auto& config = *std::get<AnalysisPrecheckAccepted>(precheck).config;
        EXPECT_EQ(config.readBytes(), c.readBytes);
        EXPECT_EQ(config.deadline, c.deadline);
        EXPECT_EQ(config.lens, AnalysisLens::features);
        EXPECT_EQ(config.rootPath(), QStringLiteral("/work/shop"));
        // The profile must come from the catalogue entry of the same provider and model.
        EXPECT_EQ(config.profile, catalogueEntryFor(c.provider, c.model)->profile);
        EXPECT_TRUE(config.project->folderReadable);
        // Compares pointers: the project must use the very file system passed in.
        EXPECT_EQ(config.project->fileSystem, fileSystem);
        // Each accepted precheck starts with an unspent budget of relations.
        EXPECT_EQ(config.relationBudget->limit, 400);
        EXPECT_EQ(config.relationBudget->used, 0);
    }
}

// Checks that the token reserve grows with the read budget while the turn and call limits stay the
// same.
TEST(AgentLimitsForCodebase, ReserveFollowsTheReadBudget) {
    struct Case {
        qint64 readBytes;
        qint64 reserve;
    };
    // The reserve is a third of the read budget, rounded up, plus 3,600. 49,152 / 3 = 16,384 gives
    // 19,984. The other two do not divide evenly: 262,144 / 3 = 87,381.3 becomes 87,382, and
    // 24,577 / 3 = 8,192.3 becomes 8,193.
    for (const Case& c : {Case{49'152, 19'984}, Case{262'144, 87'382 + 3'600}, Case{24'577, 8'193 + 3'600}}) {
        const auto config = CodebaseAnalysisConfig::forProject(std::make_shared<ProjectFileSystem>(),
                                                               AnalysisLens::architecture, c.readBytes,
                                                               QStringLiteral("/p"), nullptr, std::chrono::seconds(480));
        const AgentLimits limits = agentLimitsForCodebase(*config);
        EXPECT_EQ(limits.reserveTokens, c.reserve);
        EXPECT_EQ(limits.maxTurns, 12);
        EXPECT_EQ(limits.maxToolCalls, 24);
        EXPECT_EQ(limits.maxCallsPerTurn, 4);
        // The deadline is passed through from the config; 480 seconds differs from the defaults
        // tested elsewhere, so a fixed value would be noticed.
        EXPECT_EQ(limits.deadline, std::chrono::seconds(480));
    }
}

// Looks first at the config built without a project, then at the root node each lens produces.
TEST(CodebaseAnalysisConfig, DefaultsRootSpecAndDisplayName) {
    const auto defaults = CodebaseAnalysisConfig::initDefaults();
    EXPECT_EQ(defaults->readBytes(), 49'152);
    EXPECT_EQ(defaults->deadline, std::chrono::seconds(600));
    EXPECT_EQ(defaults->rootPath(), QStringLiteral("/"));
    // The default config has no readable folder, so preparing it must be refused with the reason
    // "folder".
    EXPECT_FALSE(defaults->project->folderReadable);
    EXPECT_EQ(defaults->mapTools, (QStringList{"map_add_nodes", "map_declare_leaf"}));
    const auto refused = runTask(defaults->prepared(CancelToken()));
    ASSERT_TRUE(std::holds_alternative<ProjectRefused>(refused));
    EXPECT_EQ(std::get<ProjectRefused>(refused).reason, QStringLiteral("folder"));
    // Asked twice on purpose: a refusal for the folder is kept, unlike one for cancellation in the
    // next test.
    const auto again = runTask(defaults->prepared(CancelToken()));
    ASSERT_TRUE(std::holds_alternative<ProjectRefused>(again));
    EXPECT_EQ(std::get<ProjectRefused>(again).reason, QStringLiteral("folder")) << "every caller gets the kept result";

    struct Case {
        AnalysisLens lens;
        QString root;
        NodeSpec rootNode;
    };
    // The root's name is the last part of the path plus the lens title, and its type changes with
    // the lens. The features row ends its path with a slash and must still give "shop".
    const Case cases[] = {
        {AnalysisLens::architecture, "/work/shop", {"root", "system", 0, "shop — Architecture", {}, {}, {}}},
        {AnalysisLens::features, "/work/shop/", {"root", "product", 0, "shop — Features", {}, {}, {}}},
        {AnalysisLens::datamodel, "/work/shop", {"root", "domain", 0, "shop — Data model", {}, {}, {}}},
        {AnalysisLens::techstack, "/work/shop", {"root", "stack", 0, "shop — Tech stack", {}, {}, {}}},
    };
    for (const Case& c : cases) {
        const auto config = CodebaseAnalysisConfig::forProject(std::make_shared<ProjectFileSystem>(), c.lens, 49'152,
                                                               c.root, nullptr, std::chrono::seconds(600));
        EXPECT_EQ(config->rootNodeSpec(), c.rootNode);
    }
}

// Refuses the first walk with "cancelled" while the token holds a reason, then lets the next one through.
TEST(CodebaseAnalysisConfig, PreparesOnceAndForgetsOnlyACancelledPreparation) {
    // Works on real files, because a successful preparation has to walk an actual folder. The
    // recording wrapper notes the calls that reach the disk.
    test::DiskTree tree;
    tree.file(QStringLiteral("lib/main.dart"), "void main() {}\n");
    auto disk = std::make_shared<test::RecordingFileSystem>(std::make_shared<LocalFileSystem>());
    const auto config = CodebaseAnalysisConfig::forProject(disk, AnalysisLens::architecture, 49'152, tree.root(),
                                                           nullptr, std::chrono::seconds(600));
    // Cancelled before the preparation starts, so the first attempt must end with that reason.
    CancelToken cancelled;
    cancelled.cancel(QStringLiteral("stop"));
    const auto first = runTask(config->prepared(cancelled));
    ASSERT_TRUE(std::holds_alternative<ProjectRefused>(first));
    EXPECT_EQ(std::get<ProjectRefused>(first).reason, QStringLiteral("cancelled"));

    // The same config with a fresh token: had the cancelled result been kept, this would be
    // refused as well.
    const auto second = runTask(config->prepared(CancelToken()));
    EXPECT_TRUE(std::holds_alternative<ProjectReady>(second));
    // A successful preparation must leave a sandbox behind on the project.
    ASSERT_NE(config->project->sandbox, nullptr);
    EXPECT_EQ(config->displayName(), QFileInfo(tree.root()).fileName());
    // Counted after the second preparation, so any further disk call can only come from the third.
    const qsizetype reads = disk->calls.size();
    const auto third = runTask(config->prepared(CancelToken()));
    EXPECT_TRUE(std::holds_alternative<ProjectReady>(third));
    EXPECT_EQ(disk->calls.size(), reads) << "a ready preparation is kept";
}

// Case does not matter but the spelling does: "dataModel" is accepted, "data model" with a space
// is not. An absent name and a null text both give no lens.
TEST(AnalysisLensParse, NamesInAnyCase) {
    EXPECT_EQ(parseAnalysisLens(QStringLiteral("ARCHITECTURE")), AnalysisLens::architecture);
    EXPECT_EQ(parseAnalysisLens(QStringLiteral("Features")), AnalysisLens::features);
    EXPECT_EQ(parseAnalysisLens(QStringLiteral("dataModel")), AnalysisLens::datamodel);
    EXPECT_EQ(parseAnalysisLens(QStringLiteral("techStack")), AnalysisLens::techstack);
    EXPECT_EQ(parseAnalysisLens(QStringLiteral("data model")), std::nullopt);
    EXPECT_EQ(parseAnalysisLens(std::nullopt), std::nullopt);
    EXPECT_EQ(parseAnalysisLens(QString()), std::nullopt);
}

TEST(FormatDownloadSize, MegabytesBelowOneGigabyte) {
    // The unit is chosen from the raw byte count before rounding, so one byte short of a gigabyte
    // reads "1000 MB" and not "1.0 GB".
    EXPECT_EQ(formatDownloadSize(999'999'999), QStringLiteral("1000 MB"));
    // Units are decimal: 17,741,872,154 / 1,000,000,000 = 17.74, shown with one digit. Megabytes
    // are shown without one, so 1.4 becomes "1 MB".
    EXPECT_EQ(formatDownloadSize(17'741'872'154), QStringLiteral("17.7 GB"));
    EXPECT_EQ(formatDownloadSize(4'683'087'332), QStringLiteral("4.7 GB"));
    EXPECT_EQ(formatDownloadSize(1'400'000), QStringLiteral("1 MB"));
    // Zero, negative and absent sizes all count as unknown and give no text.
    EXPECT_EQ(formatDownloadSize(0), std::nullopt);
    EXPECT_EQ(formatDownloadSize(-5), std::nullopt);
    EXPECT_EQ(formatDownloadSize(std::nullopt), std::nullopt);
}

// Loopback addresses in each form read "this computer", as does text that is not an address. Any
// other host is shown without its port and path.
TEST(EndpointPlaceText, HostOrThisComputer) {
    EXPECT_EQ(endpointPlaceText(QStringLiteral("http://localhost:11434/v1")), QStringLiteral("this computer"));
    EXPECT_EQ(endpointPlaceText(QStringLiteral("http://127.0.0.1:1234")), QStringLiteral("this computer"));
    EXPECT_EQ(endpointPlaceText(QStringLiteral("http://[::1]:1234")), QStringLiteral("this computer"));
    EXPECT_EQ(endpointPlaceText(QStringLiteral("not a url ::")), QStringLiteral("this computer"));
    EXPECT_EQ(endpointPlaceText(QStringLiteral("http://gpu-box.local:1234/v1")), QStringLiteral("gpu-box.local"));
    EXPECT_EQ(endpointPlaceText(QStringLiteral("http://10.0.0.5:11434")), QStringLiteral("10.0.0.5"));
}

TEST(SupportedModels, TextsFromTheCatalogueAndPresets) {
    EXPECT_EQ(supportedModelsText(), kSupported);
    EXPECT_EQ(supportedRuntimeLabels(), QStringLiteral("Ollama or LM Studio"));
    // A supported model yields no text, which is how callers can tell it from a refused one.
    EXPECT_EQ(unsupportedModelText(catalogueEntryFor("ollama", "qwen3.8:27b")), std::nullopt);
}

// Goes through the states from settings still loading to ready and compares title, problem,
// detail, actions and label of each.
TEST(AnalysisModelStatus, EveryRowInOrder) {
    using P = AnalysisModelProblem;
    using A = AnalysisModelAction;
    using Presence = AnalysisModelPresence;
    // Titles join model, provider and place; the place is the part endpointPlaceText supplies.
    const QString ollamaTitle = QStringLiteral("Qwen 3.8 (27B) on Ollama · this computer");
    const QString remoteLms = QStringLiteral("Qwen 3.8 (27B) on LM Studio · gpu-box.local");
    // Ends the three messages that send the user to Settings: hosted provider, custom endpoint and
    // nothing set up.
    const QString choose = kSupported + QStringLiteral(": choose Ollama or LM Studio in Settings.");
    struct Case {
        const char* name;
        AiSettings settings;
        // Empty means the provider has not been asked yet, which the "checking" row expects;
        // unknown means it answered but its model list could not be read.
        std::optional<Presence> presence;
        // A ready-made text that appears unchanged as the detail, as the "window too small" row
        // shows.
        std::optional<QString> windowProblem;
        bool downloadRunning;
        QString title;
        std::optional<P> problem;
        QString detail;
        QList<A> actions;
        // Set just for rows whose getModel button needs its own wording, such as "Set up Ollama"
        // or the download size.
        std::optional<QString> actionLabel;
    };
    // Its row also claims the model is present, so it proves that unloaded settings win over
    // everything else.
    AiSettings loading = settingsFor("ollama", "qwen3.8:27b");
    loading.loaded = false;
    const AiSettings ollama = settingsFor("ollama", "qwen3.8:27b");
    // The remote variants differ from the local ones in the base URL alone, so a changed text or
    // action comes from the place.
    const AiSettings remoteOllama = settingsFor("ollama", "qwen3.8:27b", "http://gpu-box.local:11434/v1");
    const AiSettings lmstudio = settingsFor("lmstudio", "qwen/qwen3.8-27b");
    const AiSettings remoteLmStudio = settingsFor("lmstudio", "qwen/qwen3.8-27b", "http://gpu-box.local:1234/v1");
    // Neighbouring rows differ in one input. A running download turns "not installed" into
    // "downloading" and takes the set-up offer away when Ollama does not answer. A missing model
    // can be fetched through a remote Ollama, but on a remote LM Studio the user is told to
    // download it there.
    const Case cases[] = {
        {"loading", loading, Presence::present, std::nullopt, false, "Reading the AI settings…", P::settingsLoading,
         "Still reading the AI settings…", {}, std::nullopt},
        {"openai", settingsFor("openai", "gpt-5"), std::nullopt, std::nullopt, false,
         "No model for analysis: Settings uses OpenAI", P::hostedProvider,
         "Codebase analysis runs on a model you host yourself, not on a hosted service. It needs " + choose,
         {A::openSettings}, std::nullopt},
        {"custom", settingsFor("custom", "", "http://10.0.0.5:8080/v1"), std::nullopt, std::nullopt, false,
         "No model for analysis: Settings uses a custom endpoint", P::unsupportedProvider,
         "A custom endpoint is not supported for analysis yet. It needs " + choose, {A::openSettings}, std::nullopt},
        {"unset", settingsFor("", ""), std::nullopt, std::nullopt, false, "AI is not set up", P::notConfigured,
         "AI is not set up yet. Codebase analysis needs " + choose, {A::openSettings}, std::nullopt},
        {"checking", ollama, std::nullopt, std::nullopt, false, ollamaTitle, P::checking,
         "Checking Ollama for Qwen 3.8 (27B)…", {}, std::nullopt},
        {"unreachable here", ollama, Presence::unreachable, std::nullopt, false, ollamaTitle, P::unreachable,
         "Ollama is not answering on this computer.", {A::getModel, A::checkAgain}, "Set up Ollama"},
        {"unreachable here, downloading", ollama, Presence::unreachable, std::nullopt, true, ollamaTitle,
         P::unreachable, "Ollama is not answering on this computer. Start it, then check again.",
         {A::checkAgain, A::openSettings}, std::nullopt},
        {"unreachable elsewhere", remoteOllama, Presence::unreachable, std::nullopt, false,
         "Qwen 3.8 (27B) on Ollama · gpu-box.local", P::unreachable,
         "Ollama is not answering at gpu-box.local. Start it there, or change the address in Settings.",
         {A::checkAgain, A::openSettings}, std::nullopt},
        {"list unreadable", ollama, Presence::unknown, std::nullopt, false, ollamaTitle, P::listUnreadable,
         "Ollama answers at http://localhost:11434/v1, but its model list could not be read, so whether it has Qwen "
         "3.8 (27B) is unknown. Check that this address is Ollama's, then check again.",
         {A::checkAgain, A::openSettings}, std::nullopt},
        {"list unreadable elsewhere", remoteLmStudio, Presence::unknown, std::nullopt, false, remoteLms,
         P::listUnreadable,
         "LM Studio answers at http://gpu-box.local:1234/v1, but its model list could not be read, so whether it has "
         "Qwen 3.8 (27B) is unknown. Check that this address is LM Studio's, then check again.",
         {A::checkAgain, A::openSettings}, std::nullopt},
        {"downloading", ollama, Presence::missing, std::nullopt, true, ollamaTitle, P::downloading,
         "Qwen 3.8 (27B) is downloading. Analyse becomes available when it has arrived.", {A::showDownloads},
         std::nullopt},
        {"missing, offered", ollama, Presence::missing, std::nullopt, false, ollamaTitle, P::notInstalled,
         "Qwen 3.8 (27B) is not installed on Ollama yet.", {A::getModel}, "Get the model (17.7 GB)"},
        {"missing, remote ollama offered", remoteOllama, Presence::missing, std::nullopt, false,
         "Qwen 3.8 (27B) on Ollama · gpu-box.local", P::notInstalled,
         "Qwen 3.8 (27B) is not installed on Ollama yet.", {A::getModel}, "Get the model (17.7 GB)"},
        {"missing, remote lm studio", remoteLmStudio, Presence::missing, std::nullopt, false, remoteLms,
         P::notInstalled,
         "Qwen 3.8 (27B) is not installed on LM Studio at gpu-box.local. Download it in LM Studio on that computer, "
         "then check again.",
         {A::checkAgain, A::openSettings}, std::nullopt},
        {"window too small", lmstudio, Presence::present, QStringLiteral("Too small."), false,
         "Qwen 3.8 (27B) on LM Studio · this computer", P::windowTooSmall, "Too small.", {}, std::nullopt},
        {"ready", ollama, Presence::present, std::nullopt, false, ollamaTitle, std::nullopt, "", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<AnalysisModelStatus> status =
            analysisModelStatus(c.settings, c.presence, c.windowProblem, c.downloadRunning);
        // Stops before the dereferences below if no status came back.
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->title, c.title);
        EXPECT_EQ(status->problem, c.problem);
        EXPECT_EQ(status->detail, c.detail);
        EXPECT_EQ(status->actions, c.actions);
        EXPECT_EQ(status->actionLabel, c.actionLabel);
        // True when the provider is one that can run the analysis model, at a remote address too.
        // Only those states carry settings for the analysis; the four excluded ones have no usable
        // provider.
        const bool local = c.problem != P::settingsLoading && c.problem != P::hostedProvider &&
                           c.problem != P::unsupportedProvider && c.problem != P::notConfigured;
        EXPECT_EQ(status->settings.has_value(), local);
    }
}

// The analysis uses its own model when the chat model differs, and the note tells the user so.
TEST(AnalysisModelStatus, NoteAndSettingsNameTheAnalysisModel) {
    const auto status = analysisModelStatus(settingsFor("ollama", "qwen2.5:7b"), AnalysisModelPresence::present,
                                            std::nullopt, false);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->note,
              QStringLiteral("Your chat model stays Qwen 2.5 (7B); only the analysis uses Qwen 3.8 (27B)."));
    ASSERT_TRUE(status->settings);
    // The provider is kept while the model is replaced by the supported one.
    EXPECT_EQ(status->settings->model, QStringLiteral("qwen3.8:27b"));
    EXPECT_EQ(status->settings->providerId, QStringLiteral("ollama"));

    // A model outside the catalogue has no display name, so the note falls back to its raw id.
    const auto uncatalogued = analysisModelStatus(settingsFor("ollama", "my-model"), std::nullopt, std::nullopt, false);
    EXPECT_EQ(uncatalogued->note, QStringLiteral("Your chat model stays my-model; only the analysis uses Qwen 3.8 (27B)."));

    // When the chat model is already the right one there is nothing to explain: no note, and the
    // settings come back equal to those passed in.
    const auto same = analysisModelStatus(settingsFor("lmstudio", "qwen/qwen3.8-27b"), std::nullopt, std::nullopt, false);
    EXPECT_EQ(same->note, std::nullopt);
    EXPECT_EQ(same->settings, settingsFor("lmstudio", "qwen/qwen3.8-27b"));
    // Without a chat model there is nothing that could stay, hence no note.
    EXPECT_EQ(analysisModelStatus(settingsFor("ollama", ""), std::nullopt, std::nullopt, false)->note, std::nullopt);
}

// The set-up screen prechecks with the status's settings: a differing chat model would be refused.
TEST(AnalysisModelStatus, ItsSettingsPassThePrecheckWhereTheChatSettingsFail) {
    // The same chat settings feed both prechecks, first directly and then through the status, so
    // the replaced model is what turns the refusal into acceptance.
    const AiSettings chat = settingsFor("ollama", "qwen2.5:7b");
    auto fileSystem = std::make_shared<ProjectFileSystem>();
    EXPECT_TRUE(std::holds_alternative<AnalysisPrecheckRefused>(
        precheckAnalysis(fileSystem, std::nullopt, AnalysisLens::architecture, "/p", chat)));
    const auto status = analysisModelStatus(chat, AnalysisModelPresence::present, std::nullopt, false);
    EXPECT_TRUE(std::holds_alternative<AnalysisPrecheckAccepted>(
        precheckAnalysis(fileSystem, std::nullopt, AnalysisLens::architecture, "/p", *status->settings)));
}

}  // namespace
}  // namespace tarnwell
