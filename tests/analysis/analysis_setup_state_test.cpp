/*
 * Drives AnalysisSetupState without widgets and checks what folder choices and settings changes
 * leave behind, above all when a newer one arrives while an older one is still running.
 * SetupScreen gives the state an in-memory file tree, a manual clock and scripted answers for maps
 * and model status, and it records what was asked. Hooks on the fake disk and on the status
 * request start the second action from inside the first, so the overlap happens at a fixed point
 * without threads or waiting. The tests then read the state's public fields.
 */
#include "app/analysis/project/analysis_setup_state.h"

#include "app/core/async.h"
#include "tests/analysis/project_test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_settings.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using test::runTask;

// The state is declared last, so it is destroyed first, while the settings and lists its seams
// refer to still exist. The lambdas capture this, so a SetupScreen must stay where it was built.
struct SetupScreen {
    std::shared_ptr<test::MemoryFileSystem> memory = std::make_shared<test::MemoryFileSystem>();
    std::shared_ptr<test::RecordingFileSystem> disk = std::make_shared<test::RecordingFileSystem>(memory);
    QStringList lookedUp;
    test::MemorySettings settings;
    QStringList statusAsked;
    std::function<void()> duringStatus;
    std::unique_ptr<AnalysisSetupState> state;

    SetupScreen() {
        memory->file("one/lib/a.dart", "class A {}\n");
        memory->file("two/src/b.py", "def b(): pass\n");
        memory->file("two/packages/app/pubspec.yaml", "name: app\n");
        AnalysisSetupSeams seams;
        seams.fileSystem = disk;
        seams.clock = std::make_shared<test::ManualClock>();
        seams.mapsOfFolder = [this](QString folder, std::optional<QString>) -> QCoro::Task<QList<FolderMapEntry>> {
            lookedUp << folder;
            co_return QList<FolderMapEntry>{{QStringLiteral("Map of ") + folder, {}}};
        };
        seams.settings = settings.access();
        seams.runtimeStatus = [this](QString provider, QString model,
                                     QString baseUrl) -> QCoro::Task<std::optional<AnalysisModelPresence>> {
            statusAsked << provider + u' ' + model + u' ' + baseUrl;
            // The hook is emptied before it runs, so a status request started from inside it finds
            // no hook and cannot recurse.
            if (duringStatus) std::exchange(duringStatus, {})();
            co_return provider == QLatin1String("ollama") ? AnalysisModelPresence::present
                                                          : AnalysisModelPresence::missing;
        };
        state = std::make_unique<AnalysisSetupState>(std::move(seams));
    }
};

TEST(AnalysisSetupFolder, ANewerChoiceCancelsTheOlderSurveyAndWins) {
    SetupScreen s;
    std::optional<CancelToken> firstToken;
    // Starts at a marker instead of nullopt, so the check below also fails if the hook never ran.
    std::optional<QString> projectWhenSurveyed = QStringLiteral("unset");
    s.disk->onList = [&](const QString& folder) {
        // Surveying /p/two lists folders too, and those listings must not start yet another
        // choice.
        if (folder != QLatin1String("/p/one") || firstToken) return;
        // This copy is taken before the newer choice replaces the token. Cancellation is still
        // seen through it, because copies of a token share their state.
        firstToken = s.state->surveyToken;
        detach(s.state->chooseFolder(QStringLiteral("/p/two")));
        projectWhenSurveyed = s.state->chosenProject;
    };
    s.state->chosenProject = QStringLiteral("packages/app");
    runTask(s.state->chooseFolder(QStringLiteral("/p/one")));

    ASSERT_TRUE(firstToken);
    EXPECT_TRUE(firstToken->isCanceled());
    EXPECT_EQ(firstToken->reason(), QStringLiteral("another folder was chosen"));
    EXPECT_EQ(projectWhenSurveyed, std::nullopt) << "the earlier project choice is cleared before the survey";
    EXPECT_EQ(s.state->folder, QStringLiteral("/p/two"));
    EXPECT_FALSE(s.state->surveying);
    ASSERT_TRUE(s.state->outcome);
    const auto* scanned = std::get_if<FolderScanned>(&*s.state->outcome);
    ASSERT_NE(scanned, nullptr);
    EXPECT_EQ(scanned->survey.summary.files, 2);
    ASSERT_EQ(s.state->maps.size(), 1);
    EXPECT_EQ(s.state->maps.first().title, QStringLiteral("Map of /p/two"));
    EXPECT_EQ(s.lookedUp, (QStringList{"/p/one", "/p/two"}));
    ASSERT_TRUE(s.state->rootSurvey);
    EXPECT_EQ(s.state->rootSurvey->summary.files, 2);
}

TEST(AnalysisSetupFolder, AWorkspaceProjectKeepsTheRootSurvey) {
    SetupScreen s;
    runTask(s.state->chooseFolder(QStringLiteral("/p/two")));
    ASSERT_TRUE(s.state->rootSurvey);
    // Passing false marks a folder inside the chosen one: the outcome now counts just its
    // pubspec.yaml, while rootSurvey still counts the two files under /p/two.
    runTask(s.state->selectFolder(QStringLiteral("/p/two/packages/app"), false));
    ASSERT_TRUE(std::holds_alternative<FolderScanned>(*s.state->outcome));
    EXPECT_EQ(std::get<FolderScanned>(*s.state->outcome).survey.summary.files, 1);
    EXPECT_EQ(s.state->rootSurvey->summary.files, 2) << "the chosen folder's survey stays on offer";

    runTask(s.state->selectFolder(QStringLiteral("/p/none"), true));
    ASSERT_TRUE(std::holds_alternative<FolderScanFailed>(*s.state->outcome));
    EXPECT_EQ(std::get<FolderScanFailed>(*s.state->outcome).reason, QStringLiteral("folder"));

    runTask(s.state->selectFolder(std::nullopt, true));
    EXPECT_FALSE(s.state->outcome);
    EXPECT_FALSE(s.state->surveying);
    EXPECT_FALSE(s.state->surveyToken);
}

AiSettings loadedSettings(const char* provider, const char* model, const char* baseUrl = "") {
    AiSettings settings;
    settings.loaded = true;
    settings.providerId = QString::fromLatin1(provider);
    settings.model = QString::fromLatin1(model);
    settings.baseUrl = QString::fromLatin1(baseUrl);
    return settings;
}

TEST(AnalysisSetupPage, StartsWithTheLocaleLanguageAndRefreshesOnlyWhenItMatters) {
    SetupScreen s;
    s.state->startPage(QStringLiteral("de_DE.UTF-8"));
    EXPECT_EQ(s.state->mapLanguage, QStringLiteral("German"));
    // Paces are stored under "provider|model", and the model here is the analysis model, not the
    // chat model passed to loadedSettings. The negative seconds make the second entry unreadable.
    s.settings.map[kCodeAnalysisPaceKey] = {{"ollama|qwen3.8:27b", {{"seconds", 12.5}, {"samples", 3}}},
                                            {"lmstudio|qwen/qwen3.8-27b", {{"seconds", -1}, {"samples", 3}}}};

    s.state->onAiSettings(loadedSettings("ollama", "qwen2.5:7b"));
    EXPECT_EQ(s.state->refreshGeneration, 1);
    EXPECT_EQ(s.state->pace, (AnalysisPace{12.5, 3}));
    EXPECT_EQ(s.state->presence, AnalysisModelPresence::present);
    EXPECT_EQ(s.statusAsked, QStringList{"ollama qwen3.8:27b http://localhost:11434/v1"});

    s.state->onAiSettings(loadedSettings("ollama", "qwen2.5:32b"));
    EXPECT_EQ(s.state->refreshGeneration, 1) << "a new chat model changes nothing here";

    s.state->onAiSettings(loadedSettings("lmstudio", "qwen/qwen3.8-27b", "http://127.0.0.1:1234/v1"));
    EXPECT_EQ(s.state->refreshGeneration, 2);
    EXPECT_EQ(s.state->pace, std::nullopt) << "an unreadable pace is none";
    EXPECT_EQ(s.state->presence, AnalysisModelPresence::missing);

    // For this provider no status request is made, so the asked list stays at two and the earlier
    // "missing" is cleared.
    s.state->onAiSettings(loadedSettings("openai", "gpt-5"));
    EXPECT_EQ(s.state->refreshGeneration, 3);
    EXPECT_EQ(s.state->presence, std::nullopt);
    EXPECT_EQ(s.statusAsked.size(), 2);
}

TEST(AnalysisSetupPage, AnOlderRefreshNeverOverwritesANewerOne) {
    SetupScreen s;
    // The settings change to lmstudio while ollama's status is being asked. Ollama's "present"
    // therefore arrives last, for generation 1, and has to be dropped because generation 2 has
    // already answered.
    s.duringStatus = [&] { s.state->onAiSettings(loadedSettings("lmstudio", "x")); };
    s.state->onAiSettings(loadedSettings("ollama", "x"));
    EXPECT_EQ(s.state->refreshGeneration, 2);
    EXPECT_EQ(s.state->presence, AnalysisModelPresence::missing) << "the lmstudio answer stays";
}

}  // namespace
}  // namespace tarnwell
