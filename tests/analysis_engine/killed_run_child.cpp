// The shop project's analysis run in a process of its own, which kills itself (SIGKILL) at a chosen
// point of its database work, so that a test can check what carrying the work on makes of what is
// left.
//   killed_run_child <data directory> <project directory> commit|statement <n> [revert]
// "commit n" dies as the n-th commit begins (it never lands), "statement n" as the n-th statement
// starts, inside or outside a transaction. With "revert" the run finishes and the count starts with
// the revert of it. Exits 0 when the work finished before that point, and prints how many of those
// operations it made.

#include "app/db/database_providers.h"
#include "tests/analysis_engine/scope_fixture.h"

#include <QApplication>

#include <sqlite3.h>

#include <csignal>
#include <iostream>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

int killAt = 0;
int seen = 0;
bool counting = false;

void countAndDie() {
    if (counting && ++seen == killAt) std::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const bool killTheRevert = argc == 6 && std::string(argv[5]) == "revert";
    if (argc != 5 && !killTheRevert) {
        std::cerr << "usage: killed_run_child <data directory> <project directory> commit|statement <n> [revert]\n";
        return 2;
    }
    const QString dataDirectory = QString::fromLocal8Bit(argv[1]);
    const QString project = QString::fromLocal8Bit(argv[2]);
    const bool atCommits = std::string(argv[3]) == "commit";
    killAt = std::atoi(argv[4]);
    counting = !killTheRevert;

    ScopedChannels channels;
    unlockDataDirectory(channels, [dataDirectory] { return dataDirectory; });
    int exitCode = 0;
    {
        ProviderScope scope;
        PlaybookModel model(project, shopPlaybook());
        const AiSettings settings = useModelIn(scope, model);
        const std::shared_ptr<CodebaseAnalysisConfig> config = preparedConfigOf(project, settings);

        SqliteConnection* connection = runTask(scope.read(mapDatabaseProvider)->openConnection());
        if (atCommits) {
            sqlite3_commit_hook(connection->handle(), [](void*) { return countAndDie(), 0; }, nullptr);
        } else {
            sqlite3_trace_v2(
                connection->handle(), SQLITE_TRACE_STMT,
                [](unsigned, void*, void*, void*) { return countAndDie(), 0; }, nullptr);
        }

        const ActionOutcome begun = runTask(scope.read(analysisRunControllerProvider)
                                                ->begin(config, std::nullopt,
                                                        RunLimits::forDepth(AnalysisDepth::deep, AnalysisLens::architecture),
                                                        settings));
        if (const auto* started = std::get_if<ActionStarted>(&begun)) {
            const std::shared_ptr<AnalysisSession> session = started->session;
            if (!processEventsUntil([&] { return session->hasEnded(); })) {
                exitCode = 3;
            } else if (session->outcome()->state != AnalysisRunState::finished) {
                std::cerr << "ended " << name(session->outcome()->state).toStdString() << '\n';
                exitCode = 5;
            }
        } else {
            std::cerr << "refused: " << std::get<ActionRefused>(begun).message.toStdString() << '\n';
            exitCode = 4;
        }
        scope.invalidate(analysisRunControllerProvider);
        processEventsUntil([&] {
            return scope.read(modelActivityRegistryProvider)->current().kind == AiActivityKind::none;
        });
        if (killTheRevert && exitCode == 0) {
            counting = true;
            const auto* started = std::get_if<ActionStarted>(&begun);
            if (!revertLatestRun(scope, started->session->mapId(), started->session->digest().sheetId)) exitCode = 6;
        }
    }
    clearSessionMasterKey();
    std::cout << "operations " << seen << '\n';
    return exitCode;
}
