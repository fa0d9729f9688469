// The runner's cancellable tools and the two installers, against fake tools on a temporary PATH.
// No real runtime, package manager or privilege tool runs here.

#include "app/runtimes/runtime_installer.h"
#include "app/runtimes/process_runner.h"
#include "tests/runtimes/fake_tools.h"
#include "tests/support/file_mode.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::FakeComputer;
using test::LogCapture;
using test::ManualTimers;
using test::runTask;

// Rethrowing is the only way to look at the type behind an exception_ptr. A null pointer and every
// other exception type end in the marker text, so a comparison with an expected reason fails with
// something readable instead of throwing out of the test.
QString canceledReason(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const Canceled& canceled) {
        return canceled.reason();
    } catch (...) {
    }
    return QStringLiteral("<not canceled>");
}

// A leader that exits on SIGTERM and a child of it that ignores SIGTERM; both write their pids.
void stubbornInstaller(const FakeComputer& rig, const QString& name) {
    // The leader writes its pid before it starts the child, so once child.pid exists leader.pid
    // does too. An ignored signal stays ignored across exec, and exec keeps the pid, so child.pid
    // names a sleep that SIGTERM cannot end. The leader sets no trap and sits in wait, which is
    // why SIGTERM ends it.
    rig.tool(name, QStringLiteral("echo $$ > \"$RIG/leader.pid\"\n"
                                  "sh -c 'trap \"\" TERM; echo $$ > \"$1/child.pid\"; exec sleep 600' x \"$RIG\" &\n"
                                  "wait"));
}

// ---- runner ----

TEST(CancellableProcess, ReturnsTheExitCodeAndBothStreams) {
    const auto context = std::make_shared<ProvisionContext>();
    // A non-zero exit comes back as a result, not as an exception. The bytes c3 a9 are the UTF-8
    // form of é, so the output check also proves that the stream is decoded as UTF-8, and the text
    // sent to stderr must not leak into standardOutput.
    const ProcessResult result = runTask(ProcessRunner().runCancellable(
        QStringLiteral("sh"), {QStringLiteral("-c"), QString::fromUtf8("printf 'caf\xc3\xa9'; printf oops >&2; exit 3")},
        context));
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.standardOutput, QStringLiteral("caf\u00e9"));
    EXPECT_EQ(result.standardError, QStringLiteral("oops"));
}

TEST(CancellableProcess, AnAlreadyCanceledRunStartsNothing) {
    FakeComputer rig;
    rig.tool(QStringLiteral("marker"), QStringLiteral("touch \"$RIG/ran\""));
    const auto context = std::make_shared<ProvisionContext>();
    // Canceling before the call means that no process exists to signal: the run has to notice the
    // state by itself. The marker tool would leave a file called ran, which shows whether it was
    // started anyway.
    context->cancel.cancel();
    try {
        runTask(ProcessRunner().runCancellable(QStringLiteral("marker"), {QStringLiteral("a"), QStringLiteral("b")}, context));
        FAIL() << "a canceled context must not run the tool";
    } catch (const Canceled& canceled) {
        // The reason is the program and its arguments joined by spaces, here marker with a and b.
        EXPECT_EQ(canceled.reason(), QStringLiteral("marker a b"));
    }
    EXPECT_FALSE(rig.exists(QStringLiteral("ran")));
}

// Cancel signals the whole group: the leader goes at once, the child that ignores SIGTERM goes
// with the SIGKILL, sent either by the two-second timer or by the program's way out.
TEST(CancellableProcess, CancelEndsTheLeaderAndAChildThatIgnoresTerm) {
    // Both passes are the same up to the child's end. Only the sender of the SIGKILL differs, and
    // each pass uses its own rig and timers so that no process or pending timer carries over.
    for (const bool exitBeforeTimer : {false, true}) {
        SCOPED_TRACE(exitBeforeTimer ? "program exits first" : "kill timer fires");
        FakeComputer rig;
        stubbornInstaller(rig, QStringLiteral("installer"));
        // The kill timer goes off only when the test fires it. That leaves a stretch, free of any
        // race with real time, in which the child can be seen to have outlived SIGTERM.
        ManualTimers timers;
        const auto context = std::make_shared<ProvisionContext>();
        auto out = std::make_shared<test::Started<ProcessResult>>();
        // The run is started but not waited for, because the test has to read the pids and cancel
        // while the tool is still running. The outcome arrives later in out, as done plus error.
        auto running = test::drive(ProcessRunner(timers.timer()).runCancellable(QStringLiteral("installer"), {QStringLiteral("--quiet")}, context), out);
        ASSERT_TRUE(rig.waitForFile(QStringLiteral("child.pid")));
        const qint64 leader = rig.read(QStringLiteral("leader.pid")).toLongLong();
        const qint64 child = rig.read(QStringLiteral("child.pid")).toLongLong();
        rig.remember(child);

        context->cancel.cancel();
        // The canceled run must finish here, before the two-second timer has been fired, so the
        // caller is not kept waiting for a child that refuses to go.
        ASSERT_TRUE(QTest::qWaitFor([&] { return out->done; }, 10000));
        EXPECT_EQ(canceledReason(out->error), QStringLiteral("installer --quiet"));
        EXPECT_TRUE(test::processGoneSoon(leader));
        // This has to come before the kill below. Without it the test could not tell the SIGKILL
        // from a SIGTERM that had already ended the child.
        EXPECT_FALSE(test::processGone(child)) << "the child ignores SIGTERM, so only the SIGKILL ends it";

        // In the first branch the timer is never fired, so the group must still be on record for
        // the way out to kill it. In the other, a result of 1 means that exactly one two-second
        // timer was pending.
        if (exitBeforeTimer) killLiveProcessGroups();
        else EXPECT_EQ(timers.fire(2s), 1);
        EXPECT_TRUE(test::processGoneSoon(child));
    }
}

TEST(CancellableProcess, ADetectedToolOnPathAndAMissingOne) {
    FakeComputer rig;
    rig.tool(QStringLiteral("present-tool"), QStringLiteral("exit 0"));
    EXPECT_TRUE(runTask(ProcessRunner().isExecutableOnPath(QStringLiteral("present-tool"))));
    EXPECT_FALSE(runTask(ProcessRunner().isExecutableOnPath(QStringLiteral("absent-tool"))));
}

// ---- LM Studio ----

QList<InstallProgress> collect(QCoro::AsyncGenerator<InstallProgress> stream, std::exception_ptr& error) {
    // Events are kept apart from the error, so a test can check how far an install came before it
    // failed.
    QList<InstallProgress> events;
    // The coroutine captures nothing. The stream is moved into its own frame, and events and error
    // are references to objects that outlive it, since runTask returns only when the reading has
    // ended.
    auto reading = [](QCoro::AsyncGenerator<InstallProgress> stream, QList<InstallProgress>& events,
                      std::exception_ptr& error) -> QCoro::Task<int> {
        // Catching inside the coroutine keeps the events read so far; the exception is handed over
        // through error instead of leaving runTask.
        try {
            auto it = co_await stream.begin();
            while (it != stream.end()) {
                events << *it;
                co_await ++it;
            }
        } catch (...) {
            error = std::current_exception();
        }
        co_return 0;
    };
    runTask(reading(std::move(stream), events, error));
    return events;
}

QStringList labels(const QList<InstallProgress>& events) {
    QStringList out;
    for (const InstallProgress& event : events) out << event.label;
    return out;
}

// A null pointer gives an empty string, so empty stands for success in the tables below. There is
// no catch-all here: an exception that is not an Error passes through and fails the test.
QString errorMessage(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.message();
    }
    return {};
}

InstallerPlaces placesIn(const FakeComputer& rig) {
    // Every folder and file named here lies under the rig's root, so the tests write nowhere else
    // through these places. The .invalid domain is reserved and never resolves, so a request that
    // slipped past the fake curl could not fetch anything.
    InstallerPlaces places;
    places.toolFolders = {};
    places.appImageFolders = {rig.path(QStringLiteral("apps"))};
    places.serveLogFolder = rig.path(QStringLiteral("logs"));
    places.lmsRecordFile = rig.path(QStringLiteral("support/lms-record"));
    places.lmStudioDownloadPage = QStringLiteral("https://example.invalid/download");
    places.ollamaInstallScript = QStringLiteral("https://example.invalid/install.sh");
    return places;
}

TEST(LmStudioInstall, NothingFoundFailsWithTheDownloadPageText) {
    FakeComputer rig;
    std::exception_ptr error;
    const auto events = collect(LmStudioInstaller(ProcessRunner(), placesIn(rig)).install(std::make_shared<ProvisionContext>()), error);
    // The single label shows that the failure comes after the first event and before any tool is
    // prepared.
    EXPECT_EQ(labels(events), QStringList{QStringLiteral("checking")});
    EXPECT_EQ(errorMessage(error),
              QStringLiteral("LM Studio has no package for Linux, so it cannot be installed automatically. Download it from "
                             "https://example.invalid/download, run it once, then press Retry."));
}

TEST(LmStudioInstall, AFoundToolFinishesWithoutOpeningTheApp) {
    FakeComputer rig;
    QDir(rig.root()).mkpath(QStringLiteral("apps"));
    // App and tool are both present in this test. The app's script does nothing but leave a mark,
    // so a missing mark at the end proves that the installer did not launch it.
    rig.script(rig.path(QStringLiteral("apps/LM-Studio-0.3.9-x64.AppImage")), QStringLiteral("touch \"$RIG/opened\""));
    QDir(rig.home()).mkpath(QStringLiteral(".lmstudio/bin"));
    rig.script(rig.home() + QStringLiteral("/.lmstudio/bin/lms"), QStringLiteral("exit 0"));
    std::exception_ptr error;
    const auto events = collect(LmStudioInstaller(ProcessRunner(), placesIn(rig)).install(std::make_shared<ProvisionContext>()), error);
    EXPECT_FALSE(error);
    EXPECT_EQ(labels(events), (QStringList{QStringLiteral("checking"), QStringLiteral("preparing the command-line tool"),
                                           QStringLiteral("done")}));
    EXPECT_TRUE(events.back().done);
    EXPECT_FALSE(rig.exists(QStringLiteral("opened")));
}

// An install whose clock the test moves: each one-second wait for the tool runs out at once.
struct TimedInstall {
    QList<InstallProgress> events;
    std::exception_ptr error;
    // Counts the one-second timers fired, which equals the seconds the install believes it has
    // waited.
    int waits = 0;
};

TimedInstall installOnTimers(FakeComputer& rig) {
    ManualTimers timers;
    const auto context = std::make_shared<ProvisionContext>();
    LmStudioInstaller installer(ProcessRunner(timers.timer()), placesIn(rig));
    TimedInstall run;
    bool done = false;
    // This lambda captures by reference and its coroutine reads those captures through the lambda
    // object. The lambda therefore needs a name and must live as long as the task, as must timers,
    // installer and run; a temporary lambda would leave the coroutine with dangling captures.
    auto reading = [&]() -> QCoro::Task<> {
        try {
            auto stream = installer.install(context);
            auto it = co_await stream.begin();
            while (it != stream.end()) {
                run.events << *it;
                co_await ++it;
            }
        } catch (...) {
            run.error = std::current_exception();
        }
        done = true;
    };
    auto task = reading();
    // The opened app has done its work before the first wait runs out.
    EXPECT_TRUE(QTest::qWaitFor([&] { return done || rig.exists(QStringLiteral("opened")); }, 10000));
    // The cap keeps an install that never ends from hanging the test. It has to stay at or above
    // LmStudioInstaller::kCliWaitSeconds, or the give-up case would leave the loop with done still
    // false.
    while (!done && run.waits < 60) {
        // Between two waits the installer does its own asynchronous work, so the next timer is not
        // there at once. If neither the end nor a new timer shows up within five real seconds, the
        // loop stops and the check on done reports it.
        if (!QTest::qWaitFor([&] { return done || timers.pending(1s) == 1; }, 5000)) break;
        if (done) break;
        timers.fire(1s);
        ++run.waits;
    }
    EXPECT_TRUE(done);
    return run;
}

// An AppImage that, once opened, sets the tool up in that folder.
QString appThatSetsUpTheTool(FakeComputer& rig, const QString& toolFolder) {
    QDir(rig.root()).mkpath(QStringLiteral("apps"));
    const QString app = rig.path(QStringLiteral("apps/LM-Studio-0.3.9-x64.AppImage"));
    // The opened mark is made last, so whoever sees it can count on lms being written and
    // executable. The one arg call fills all four places of %1.
    rig.script(app, QStringLiteral("mkdir -p '%1'\nprintf '#!/bin/sh\\n' > '%1/lms'\nchmod +x '%1/lms'\ntouch \"$RIG/opened\"")
                        .arg(toolFolder));
    return app;
}

// The app is there but its tool is not: the app is opened and the tool is awaited once a second.
TEST(LmStudioInstall, WaitsForTheToolTheOpenedAppSetsUpAndGivesUpAfterTheWait) {
    for (const bool appMakesTool : {true, false}) {
        SCOPED_TRACE(appMakesTool ? "the app sets the tool up" : "the tool never comes");
        FakeComputer rig;
        if (appMakesTool) {
            appThatSetsUpTheTool(rig, rig.home() + QStringLiteral("/.lmstudio/bin"));
        } else {
            QDir(rig.root()).mkpath(QStringLiteral("apps"));
            rig.script(rig.path(QStringLiteral("apps/LM-Studio-0.3.9-x64.AppImage")), QStringLiteral("touch \"$RIG/opened\""));
        }
        const TimedInstall run = installOnTimers(rig);
        EXPECT_TRUE(rig.exists(QStringLiteral("opened")));
        if (appMakesTool) {
            EXPECT_FALSE(run.error);
            // The app has finished before the first timer is fired, so the look after that first
            // second already finds the tool: one wait, not zero and not two.
            EXPECT_EQ(run.waits, 1);
            EXPECT_EQ(labels(run.events).back(), QStringLiteral("done"));
        } else {
            // One timer is fired for each second, so the count must match the limit exactly; a
            // look that was skipped or added would show up here.
            EXPECT_EQ(run.waits, LmStudioInstaller::kCliWaitSeconds);
            EXPECT_EQ(errorMessage(run.error), LmStudioInstaller::cliNotReadyText());
        }
    }
}

TEST(LmStudioStart, PassesThePortOnlyWhenTheAddressNamesOne) {
    struct Case {
        std::optional<int> port;
        const char* arguments;
    };
    // With 1234 the tool must see server start -p 1234. With no port the -p switch has to go as
    // well, not just its value, which leaves the tool to its own default.
    for (const Case& c : {Case{1234, "server start -p 1234"}, Case{std::nullopt, "server start"}}) {
        FakeComputer rig;
        // The fake writes down its arguments and exits, so the check is on the exact command line
        // and no server is involved.
        rig.tool(QStringLiteral("lms"), QStringLiteral("echo \"$@\" > \"$RIG/args\""));
        runTask(LmStudioInstaller(ProcessRunner(), placesIn(rig)).start(c.port));
        EXPECT_EQ(rig.read(QStringLiteral("args")), QString::fromUtf8(c.arguments));
    }
}

TEST(LmStudioStart, WithoutTheToolFailsWithTheSetUpText) {
    FakeComputer rig;
    try {
        // Only the expected type is caught. Any other exception leaves the body and fails the
        // test, so the type is checked along with the text.
        runTask(LmStudioInstaller(ProcessRunner(), placesIn(rig)).start(std::nullopt));
        FAIL() << "no tool, no start";
    } catch (const LmStudioInstallFailed& failed) {
        EXPECT_EQ(failed.message(), LmStudioInstaller::cliNotReadyText());
    }
}

// Only the `lms` file that an install of this app saw appear in a home's bin folder goes, once that
// app is gone: a tool the user set up (an LM Studio kept elsewhere, or one still starting), one
// rewritten since, a folder, or a tool in a folder whose name merely begins like a home's bin stay.
TEST(LmStudioLeftovers, RemovesOnlyTheToolThisAppSetUp) {
    struct Case {
        const char* name;
        // Runs after the case's rig is built, so changes to the environment made here build on the
        // rig's settings, such as its PATH.
        std::function<void(FakeComputer&)> arrange;
        // The answer expected from clearLeftovers; present and absent then list paths relative to
        // the rig's root that must or must not exist afterwards.
        bool removed;
        QStringList present;
        QStringList absent;
    };
    // Opening for writing creates an empty neighbour next to lms. It must survive, which shows
    // that the single file is removed and not the folder around it.
    const auto otherToolIn = [](const QString& folder) { QFile(folder + QStringLiteral("/other-tool")).open(QIODevice::WriteOnly); };
    // Installs through an app that sets the tool up in the folder; then the app goes.
    const auto setUpThenUninstall = [](FakeComputer& rig, const QString& folder) {
        // The order matters: the install needs the app in place to open it, and the app has to be
        // gone before the clean-up, because a tool whose app is still installed is kept.
        const QString app = appThatSetsUpTheTool(rig, folder);
        EXPECT_FALSE(installOnTimers(rig).error);
        QFile::remove(app);
    };
    const QList<Case> cases{
        {"set up under HOME",
         [&](FakeComputer& rig) {
             setUpThenUninstall(rig, rig.home() + QStringLiteral("/.lmstudio/bin"));
             otherToolIn(rig.home() + QStringLiteral("/.lmstudio/bin"));
         },
         true,
         {QStringLiteral("home/.lmstudio/bin/other-tool"), QStringLiteral("home/.lmstudio/bin")},
         {QStringLiteral("home/.lmstudio/bin/lms"), QStringLiteral("support/lms-record")}},
        {"set up under LMSTUDIO_HOME reached through a link",
         [&](FakeComputer& rig) {
             // The variable names the link, with a slash at the end, while the app writes into the
             // real folder. Comparing the two paths as plain text would find no match, so this
             // case passes only if links are resolved.
             QDir().mkpath(rig.path(QStringLiteral("real-lm")));
             QFile::link(rig.path(QStringLiteral("real-lm")), rig.path(QStringLiteral("linked-lm")));
             qputenv("LMSTUDIO_HOME", (rig.path(QStringLiteral("linked-lm")) + QStringLiteral("/")).toUtf8());
             setUpThenUninstall(rig, rig.path(QStringLiteral("real-lm/bin")));
             otherToolIn(rig.path(QStringLiteral("real-lm/bin")));
         },
         true,
         {QStringLiteral("real-lm/bin/other-tool")},
         {QStringLiteral("real-lm/bin/lms")}},
        {"a tool this app did not set up, its app not in the folders looked at",
         [&](FakeComputer& rig) {
             // No install runs in this case, so nothing was recorded about the tool. Its being in
             // the usual place with no app around is not enough to remove it.
             QDir().mkpath(rig.home() + QStringLiteral("/.lmstudio/bin"));
             rig.script(rig.home() + QStringLiteral("/.lmstudio/bin/lms"), QStringLiteral("exit 0"));
         },
         false,
         {QStringLiteral("home/.lmstudio/bin/lms")},
         {}},
        {"set up, then written again by another install",
         [&](FakeComputer& rig) {
             setUpThenUninstall(rig, rig.home() + QStringLiteral("/.lmstudio/bin"));
             // The path is the one that was recorded but the file is no longer the same, so a
             // match on the path alone would delete a tool that someone else put there.
             rig.script(rig.home() + QStringLiteral("/.lmstudio/bin/lms"), QStringLiteral("echo a newer tool"));
         },
         false,
         {QStringLiteral("home/.lmstudio/bin/lms")},
         {}},
        {"app still installed",
         [&](FakeComputer& rig) {
             appThatSetsUpTheTool(rig, rig.home() + QStringLiteral("/.lmstudio/bin"));
             EXPECT_FALSE(installOnTimers(rig).error);
         },
         false,
         {QStringLiteral("home/.lmstudio/bin/lms")},
         {}},
        {"tool on PATH in a folder that only starts like the home's bin",
         [&](FakeComputer& rig) {
             // The home's bin is lm/bin and the tool lands in lm/bin-extra, which begins with the
             // same characters. A bare prefix test would take it for a file inside the home's bin.
             // The folder goes on PATH so that the install can find the tool and finish.
             qputenv("LMSTUDIO_HOME", rig.path(QStringLiteral("lm")).toUtf8());
             QDir().mkpath(rig.path(QStringLiteral("lm/bin")));
             QFile(rig.path(QStringLiteral("lm/bin/keep"))).open(QIODevice::WriteOnly);
             qputenv("PATH", (rig.path(QStringLiteral("lm/bin-extra")) + QStringLiteral(":") + qgetenv("PATH")).toUtf8());
             setUpThenUninstall(rig, rig.path(QStringLiteral("lm/bin-extra")));
         },
         false,
         {QStringLiteral("lm/bin/keep"), QStringLiteral("lm/bin-extra/lms")},
         {}},
        {"no tool at all", [](FakeComputer&) {}, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeComputer rig;
        c.arrange(rig);
        // The expected value is wrapped on purpose: false must come back as a real answer, which
        // differs from an empty optional.
        EXPECT_EQ(runTask(LmStudioInstaller(ProcessRunner(), placesIn(rig)).clearLeftovers()), std::optional<bool>(c.removed));
        for (const QString& file : c.present) EXPECT_TRUE(rig.exists(file)) << file.toStdString();
        for (const QString& file : c.absent) EXPECT_FALSE(rig.exists(file)) << file.toStdString();
    }
}

// ---- Ollama ----

// The fake curl saves a script that installs a fake ollama; the fake pkexec runs its arguments
// after noting them, or answers as scripted.
void fakeDownloadAndElevation(FakeComputer& rig, int curlExit, const QString& pkexecBody) {
    // The saved script notes the value of OLLAMA_NO_START it was run with and then puts an
    // executable ollama into the rig's bin, which is how the installer can later see that the
    // install worked.
    QFile script(rig.path(QStringLiteral("install.sh")));
    script.open(QIODevice::WriteOnly);
    script.write(("echo \"$OLLAMA_NO_START\" > '" + rig.root() + "/no-start'\n"
                  "printf '#!/bin/sh\\n' > '" + rig.bin() + "/ollama'\nchmod +x '" + rig.bin() + "/ollama'\n").toUtf8());
    script.close();
    // The working fake shifts through its arguments until the first is -o, so the second is then
    // the target file. It takes that file's mode before copying, which records the permissions the
    // installer created it with, before any content arrived.
    rig.tool(QStringLiteral("curl"),
             QStringLiteral("echo \"$@\" > \"$RIG/curl-args\"\n") +
                 (curlExit != 0 ? QStringLiteral("echo 'curl: (22) The requested URL returned error: 404' >&2\nexit %1").arg(curlExit)
                                : QStringLiteral("while [ \"$1\" != -o ]; do shift; done\n"
                                                 "stat -c %a \"$2\" > \"$RIG/script-mode\"\ncp \"$RIG/install.sh\" \"$2\"")));
    // The arguments are noted before the case's own body runs, so pkexec-args exists even when the
    // body refuses or fails.
    rig.tool(QStringLiteral("pkexec"), QStringLiteral("echo \"$@\" > \"$RIG/pkexec-args\"\n") + pkexecBody);
}

TEST(OllamaInstall, TheScriptIsDownloadedWholeThenRunAsRootThroughPkexec) {
    struct Case {
        const char* name;
        int curlExit;
        QString pkexec;
        QStringList events;
        QString failure;
        bool pkexecRan;
    };
    // The failing cases share the shorter list: done must not be reported once the download or the
    // elevated step has failed.
    const QStringList all{QStringLiteral("checking"), QStringLiteral("downloading installer"), QStringLiteral("done")};
    const QStringList partial{QStringLiteral("checking"), QStringLiteral("downloading installer")};
    // Exit code 126 with the dismissed message is reported as a cancellation, while exit code 1
    // gives the code and the tool's stderr, including the line end from echo. In the case that
    // complains but installs, the script has put ollama in place before exit 1, so what counts is
    // that the tool is there and not the exit code.
    const QList<Case> cases{
        {"installs", 0, QStringLiteral("exec \"$@\""), all, {}, true},
        {"password dialog dismissed", 0,
         QStringLiteral("echo 'Error executing command as another user: Request dismissed' >&2\nexit 126"), partial,
         QStringLiteral("pkexec: user canceled"), true},
        {"installer fails and nothing is installed", 0, QStringLiteral("echo 'no systemd' >&2\nexit 1"), partial,
         QStringLiteral("Linux installer failed (exit 1): no systemd\n"), true},
        {"installer complains but installed", 0, QStringLiteral("\"$@\"\nexit 1"), all, {}, true},
        {"download fails", 22, QStringLiteral("exit 0"), partial,
         QStringLiteral("Could not download the Ollama installer (exit 22): curl: (22) The requested URL returned error: 404\n"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeComputer rig;
        fakeDownloadAndElevation(rig, c.curlExit, c.pkexec);
        const auto context = std::make_shared<ProvisionContext>();
        std::exception_ptr error;
        const auto events = collect(OllamaInstaller(ProcessRunner(), placesIn(rig)).install(context), error);
        EXPECT_EQ(labels(events), c.events);
        EXPECT_EQ(errorMessage(error), c.failure);
        EXPECT_EQ(rig.exists(QStringLiteral("pkexec-args")), c.pkexecRan);
        const QStringList curl = rig.read(QStringLiteral("curl-args")).split(QLatin1Char(' '));
        // An assertion and not an expectation, since the lines below index up to curl[5]. The six
        // parts are four fixed words, the target file and the address.
        ASSERT_EQ(curl.size(), 6);
        // The -f switch turns an HTTP error into a non-zero exit, so an error page is not taken
        // for the script, and =https confines curl to that protocol. The -o switch puts the whole
        // script in a file before anything is run.
        EXPECT_EQ(curl.mid(0, 4), (QStringList{QStringLiteral("-fsSL"), QStringLiteral("--proto"), QStringLiteral("=https"), QStringLiteral("-o")}));
        EXPECT_EQ(curl[5], QStringLiteral("https://example.invalid/install.sh"));
        // Checked before the early continue, so the removal is required after a failed download
        // and a refused elevation as well as after success.
        EXPECT_FALSE(QFile::exists(curl[4])) << "the downloaded script is removed afterwards";
        if (!c.pkexecRan) {
            EXPECT_TRUE(context->notes.isEmpty()) << "nothing ran as root, so there is nothing to warn about";
            continue;
        }
        // Mode 600 lets only the owner read or write the file, and it already held before curl
        // wrote the content. No other ordinary user could change the script between the download
        // and its run as root.
        EXPECT_EQ(rig.read(QStringLiteral("script-mode")), QStringLiteral("600"));
        // pkexec starts programs with a reduced environment, so the variable is set through env on
        // the far side; setting it only in the runner's own environment would not reach the
        // script.
        EXPECT_EQ(rig.read(QStringLiteral("pkexec-args")), QStringLiteral("env OLLAMA_NO_START=1 sh ") + curl[4]);
        // The note is expected in each case that reached pkexec, including the dismissed dialog
        // and the failed installer.
        EXPECT_EQ(context->notes, QStringList{OllamaInstaller::administratorNote()});
        // Only the successful cases run the script itself. The failing pkexec bodies exit without
        // running their arguments, so no-start would not exist there.
        if (c.failure.isEmpty()) {
            EXPECT_EQ(rig.read(QStringLiteral("no-start")), QStringLiteral("1"));
        }
    }
}

TEST(OllamaInstall, HomebrewIsUsedWhenPresentAndNothingIsDownloaded) {
    FakeComputer rig;
    // The fake brew leaves an executable ollama in the rig's bin, because the installer has to
    // find the tool afterwards to report done.
    rig.tool(QStringLiteral("brew"), QStringLiteral("echo \"$@\" > \"$RIG/brew-args\"\nprintf '#!/bin/sh\\n' > \"$RIG/bin/ollama\"\n"
                                                    "chmod +x \"$RIG/bin/ollama\""));
    std::exception_ptr error;
    const auto events = collect(OllamaInstaller(ProcessRunner(), placesIn(rig)).install(std::make_shared<ProvisionContext>()), error);
    EXPECT_FALSE(error);
    EXPECT_EQ(labels(events), (QStringList{QStringLiteral("checking"), QStringLiteral("running installer (brew)"), QStringLiteral("done")}));
    EXPECT_EQ(rig.read(QStringLiteral("brew-args")), QStringLiteral("install ollama"));
    EXPECT_FALSE(rig.exists(QStringLiteral("curl-args")));
}

TEST(OllamaDetection, FindsTheToolOnPathOrInAToolFolder) {
    FakeComputer rig;
    // This one installer is asked again at the end of the test, after the tool has been added, so
    // an earlier miss must not be remembered.
    OllamaInstaller installer(ProcessRunner(), placesIn(rig));
    EXPECT_EQ(runTask(installer.locateExecutable(QStringLiteral("ollama"))), std::nullopt);
    EXPECT_FALSE(runTask(installer.isInstalled()));

    QDir(rig.root()).mkpath(QStringLiteral("tools"));
    rig.script(rig.path(QStringLiteral("tools/ollama")), QStringLiteral("exit 0"));
    InstallerPlaces places = placesIn(rig);
    places.toolFolders = {rig.path(QStringLiteral("tools"))};
    // A hit in a tool folder gives the full path, as that folder need not be on PATH. A hit on
    // PATH, checked further down, gives just the bare name.
    EXPECT_EQ(runTask(OllamaInstaller(ProcessRunner(), places).locateExecutable(QStringLiteral("ollama"))),
              std::optional<QString>(rig.path(QStringLiteral("tools/ollama"))));

    rig.tool(QStringLiteral("ollama"), QStringLiteral("exit 0"));
    EXPECT_EQ(runTask(installer.locateExecutable(QStringLiteral("ollama"))), std::optional<QString>(QStringLiteral("ollama")));
    EXPECT_TRUE(runTask(installer.isInstalled()));
}

// `ollama serve` runs without a shell, detached, listening where the set-up will poll, and
// writes into the log folder given rather than a fixed file in a shared temp folder.
TEST(OllamaStart, ServesOnTheAddressPortWithItsOutputInTheLogFolder) {
    FakeComputer rig;
    rig.fakeOllama(rig.bin(), QStringLiteral("qwen2.5:7b"));
    const int port = FakeComputer::freePort();
    // start returns while the server keeps running, so the checks that follow wait for its files
    // instead of reading them straight away.
    runTask(OllamaInstaller(ProcessRunner(), placesIn(rig)).start(port));
    ASSERT_TRUE(rig.waitForFile(QStringLiteral("server.pid")));
    EXPECT_EQ(rig.read(QStringLiteral("serve-host")), QStringLiteral("127.0.0.1:%1").arg(port));
    // The server's output may reach the log later than its pid file appears, so the size is
    // polled. QFileInfo is built anew on each try, as it would otherwise answer from its cached
    // size.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo(rig.path(QStringLiteral("logs/ollama-serve.log"))).size() > 0; }, 10000));
    EXPECT_EQ(test::fileMode(rig.path(QStringLiteral("logs"))), 0700u) << "a logs folder it makes is the owner's alone";
    // The server is detached and would go on running after the test if it were not stopped here.
    rig.stopServer();
}

TEST(OllamaStart, WithoutOllamaFails) {
    FakeComputer rig;
    // The port is left out, which is allowed, so the missing tool is the reason for the exception.
    EXPECT_THROW(runTask(OllamaInstaller(ProcessRunner(), placesIn(rig)).start(std::nullopt)), OllamaInstallFailed);
}

}  // namespace
}  // namespace tarnwell
