// The shop project's analysis in a process of its own, which kills itself (SIGKILL) at a chosen
// point of its database work, so that a test can check what carrying the work on makes of what is
// left.
//   killed_run_child <data directory> <project directory> commit|statement <n> [run|revert|resume]
// "commit n" dies as the n-th commit begins (it never lands), "statement n" as the n-th statement
// starts, inside or outside a transaction. The work is a new run (the default); the revert of a
// run that finishes first; or carrying on the run the data directory holds. Exits 0 when the work
// finished before that point, and prints how many of those operations it made.

#include "app/db/database_providers.h"
#include "tests/analysis_engine/scope_fixture.h"

#include <QGuiApplication>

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

// 0 when the action started a session that finished.
int finishedCode(const ActionOutcome& outcome) {
    if (const auto* refused = std::get_if<ActionRefused>(&outcome)) {
        std::cerr << "refused: " << refused->message.toStdString() << '\n';
        return 4;
    }
    const std::shared_ptr<AnalysisSession> session = std::get<ActionStarted>(outcome).session;
    if (!processEventsUntil([&] { return session->hasEnded(); })) return 3;
    if (session->outcome()->state == AnalysisRunState::finished) return 0;
    std::cerr << "ended " << name(session->outcome()->state).toStdString() << '\n';
    return 5;
}

void letTheModelGo(ProviderScope& scope) {
    scope.invalidate(analysisRunControllerProvider);
    processEventsUntil([&] { return scope.read(modelActivityRegistryProvider)->current().kind == AiActivityKind::none; });
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const std::string work = argc == 6 ? argv[5] : "run";
    if ((argc != 5 && argc != 6) || (work != "run" && work != "revert" && work != "resume")) {
        std::cerr << "usage: killed_run_child <data directory> <project directory> commit|statement <n> "
                     "[run|revert|resume]\n";
        return 2;
    }
    const QString dataDirectory = QString::fromLocal8Bit(argv[1]);
    const QString project = QString::fromLocal8Bit(argv[2]);
    const bool atCommits = std::string(argv[3]) == "commit";
    killAt = std::atoi(argv[4]);

    ScopedChannels channels;
    unlockDataDirectory(channels, [dataDirectory] { return dataDirectory; });
    int exitCode = 0;
    {
        ProviderScope scope;
        PlaybookModel model(project, shopPlaybook());
        const AiSettings settings = useModelIn(scope, model);
        const std::shared_ptr<MapDatabase> database = scope.read(mapDatabaseProvider);
        SqliteConnection* connection = runTask(database->openConnection());
        if (atCommits) {
            sqlite3_commit_hook(connection->handle(), [](void*) { return countAndDie(), 0; }, nullptr);
        } else {
            sqlite3_trace_v2(
                connection->handle(), SQLITE_TRACE_STMT,
                [](unsigned, void*, void*, void*) { return countAndDie(), 0; }, nullptr);
        }

        if (work == "resume") {
            const QList<SqlRow> runs = runTask(database->selectRows(QStringLiteral("SELECT map_id, sheet_id FROM analysis_runs")));
            if (runs.size() != 1) return 7;
            counting = true;
            exitCode = finishedCode(runTask(scope.read(analysisActionsProvider)
                                                ->resume(std::get<QString>(runs[0].value("map_id")),
                                                         std::get<QString>(runs[0].value("sheet_id")))));
        } else {
            counting = work == "run";
            const ActionOutcome begun = runTask(scope.read(analysisRunControllerProvider)
                                                    ->begin(preparedConfigOf(project, settings), std::nullopt,
                                                            RunLimits::forDepth(AnalysisDepth::deep,
                                                                                AnalysisLens::architecture),
                                                            settings));
            exitCode = finishedCode(begun);
            letTheModelGo(scope);
            if (work == "revert" && exitCode == 0) {
                counting = true;
                const std::shared_ptr<AnalysisSession> session = std::get<ActionStarted>(begun).session;
                if (!revertLatestRun(scope, session->mapId(), session->digest().sheetId)) exitCode = 6;
            }
        }
        letTheModelGo(scope);
    }
    clearSessionMasterKey();
    std::cout << "operations " << seen << '\n';
    return exitCode;
}
