// The set-up run: its steps against scripted runtimes and installers, its waits on a manual clock,
// cancel and clean-up, and two runs end to end against fake tools and a fake Ollama server.

#include "app/runtimes/runtime_provisioner.h"
#include "tests/runtimes/fake_tools.h"
#include "tests/runtimes/scripted_runtime.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::FakeComputer;
using test::LogCapture;
using test::ManualTimers;
using test::runTask;
using test::kInstallGate;
using test::Rig;
using test::ScriptedInstaller;

// The loopback address permits install and start. Its explicit port is what the start command must
// receive, and error texts quote the address whole, path included.
const QString kLocal = QStringLiteral("http://127.0.0.1:11434/v1");
const QString kRemote = QStringLiteral("http://10.0.0.5:11434");

TEST(CancelSummary, NamesWhatWasRemovedThenTheNotes) {
    struct Case {
        QStringList removed;
        QStringList notes;
        const char* summary;
    };
    // The joining rule at zero, one, two and three names: "and" goes before the last name, commas
    // between the earlier ones. The sentence about nothing left behind needs both lists empty;
    // with notes but no names, the notes follow "Canceled." directly.
    const QList<Case> cases{
        {{}, {}, "Canceled. Nothing was left behind."},
        {{"a"}, {}, "Canceled. Removed a."},
        {{"a", "b"}, {}, "Canceled. Removed a and b."},
        {{"a", "b", "c"}, {}, "Canceled. Removed a, b and c."},
        {{}, {"One.", "Two."}, "Canceled. One. Two."},
        {{"a", "b"}, {"Note."}, "Canceled. Removed a and b. Note."},
    };
    for (const Case& c : cases) EXPECT_EQ(cancelSummary(c.removed, c.notes), QString::fromUtf8(c.summary));
}

TEST(LeftoverCleanups, RunOnceNewestFirstAndSkipOnesThatFail) {
    LogCapture log;
    ProvisionContext context;
    QStringList order;
    // Each closure copies label, because the loop variable is gone by the time the cleanup runs,
    // and refers to order, which outlives the calls below.
    for (const QString& label : {QStringLiteral("first"), QStringLiteral("broken"), QStringLiteral("last")})
        context.leftovers.append({label, [&order, label]() -> QCoro::Task<> {
                                      // Recorded before the throw, so a cleanup that fails still
                                      // shows up in order, which proves it was tried and not
                                      // passed over.
                                      order << label;
                                      if (label == QLatin1String("broken")) throw Canceled(QStringLiteral("nothing to remove"));
                                      // No other coroutine keyword appears in this lambda. Without
                                      // it the body would be an ordinary function that ends
                                      // without returning its task.
                                      co_return;
                                  }});
    // Appended as first, broken, last and run from the back. The result lists just the labels
    // whose cleanup finished, so broken is missing here but present in order.
    EXPECT_EQ(runTask(runLeftoverCleanups(context)), (QStringList{QStringLiteral("last"), QStringLiteral("first")}));
    EXPECT_EQ(order, (QStringList{QStringLiteral("last"), QStringLiteral("broken"), QStringLiteral("first")}));
    // The first call empties the list, the failed entry included, so broken is not retried and
    // order stays at three entries.
    EXPECT_TRUE(runTask(runLeftoverCleanups(context)).isEmpty());
    EXPECT_EQ(order.size(), 3) << "a second call undoes nothing again";
    const QStringList warned = log.linesWith(QStringLiteral("[cancel] could not clear a leftover"));
    ASSERT_EQ(warned.size(), 1);
    // The log carries the length of the label instead of its text: "broken" has six characters,
    // hence 6c.
    EXPECT_TRUE(warned[0].contains(QStringLiteral("what=<text:6c>"))) << warned[0].toStdString();
}

// A base URL on another machine is never installed or started there; only reachability and the
// model decide.
TEST(Provision, RemoteRuntimeIsOnlyCheckedNeverInstalledOrStarted) {
    struct Case {
        const char* name;
        QString baseUrl;
        bool reachable;
        QStringList models;
        ProvisionOutcome outcome;
        std::optional<QString> error;
    };
    // A remote address has three possible endings: model present gives ready, model missing gives
    // needsDownload, and no answer gives failed with the address quoted as it was entered.
    const QList<Case> cases{
        {"running with the model", kRemote, true, {QStringLiteral("qwen2.5:7b")}, ProvisionOutcome::ready, std::nullopt},
        {"running without it", kRemote, true, {}, ProvisionOutcome::needsDownload, std::nullopt},
        {"nothing answering", kRemote, false, {}, ProvisionOutcome::failed,
         QStringLiteral("Could not reach remote Ollama at http://10.0.0.5:11434")},
        // Names that only look local are remote.
        {"localhost in the path", QStringLiteral("http://10.0.0.5/localhost"), false, {}, ProvisionOutcome::failed,
         QStringLiteral("Could not reach remote Ollama at http://10.0.0.5/localhost")},
        {"link-local IPv6", QStringLiteral("http://[fe80::1]:11434"), false, {}, ProvisionOutcome::failed,
         QStringLiteral("Could not reach remote Ollama at http://[fe80::1]:11434")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // A script of answers, one for each probe. When the script runs out its last entry
        // repeats, so a single value holds for the whole run.
        rig.runtime->reachable = {c.reachable};
        rig.runtime->models = c.models;
        EXPECT_EQ(rig.run(c.baseUrl), c.outcome);
        EXPECT_EQ(rig.installer->installs + rig.installer->starts, 0);
        const RuntimeSetupState& state = rig.state();
        // A remote runtime counts as installed with the install skipped, even when nothing
        // answers, because installing is not this computer's job.
        EXPECT_TRUE(state.installed && state.installSkipped);
        EXPECT_EQ(state.reachable, c.reachable);
        // An unreachable remote was not started, but the start is not reported as skipped either:
        // that flag is set when the runtime was already answering.
        EXPECT_EQ(state.startSkipped, c.reachable);
        EXPECT_EQ(state.modelPresent, !c.models.isEmpty());
        EXPECT_EQ(state.error, c.error);
        // The phase is ready for needsDownload too. The phase describes the runtime; the missing
        // model is told by the outcome and by modelPresent.
        EXPECT_EQ(state.phase, c.error ? ProvisionPhase::failed : ProvisionPhase::ready);
    }
}

// A list that cannot be read says nothing about the model: no download is asked for on a guess.
TEST(Provision, AModelListThatCannotBeReadFailsInsteadOfAskingForADownload) {
    Rig rig;
    rig.installer->installed = true;
    // An unreadable list must stay distinct from an empty one. An empty list leads to
    // needsDownload, while this has to end in failed.
    rig.runtime->listUnreadable = true;
    EXPECT_EQ(rig.run(kLocal), ProvisionOutcome::failed);
    EXPECT_FALSE(rig.state().modelPresent);
    EXPECT_EQ(rig.state().error,
              QStringLiteral("Ollama answers at ") + kLocal +
                  QStringLiteral(", but its model list could not be read, so whether it has qwen2.5:7b is unknown. Nothing "
                                 "was downloaded. Check that this address is Ollama's, then press Retry."));
}

TEST(Provision, LocalWithoutInstallerFails) {
    // Built without an installer. For a local address that is an error of its own, reported before
    // any install or start could be tried.
    Rig rig(false);
    EXPECT_EQ(rig.run(kLocal), ProvisionOutcome::failed);
    EXPECT_EQ(rig.state().error, QStringLiteral("Local Ollama installer is unavailable on this platform."));
}

// The server of a runtime installed just now is not running yet: it is started after the install.
TEST(Provision, MissingRuntimeIsInstalledWithEachStepShownThenStarted) {
    Rig rig;
    // The first probe fails and leads to the install; the second follows the start and one 250 ms
    // wait. A further probe between install and start would use up the true and make the start
    // look unnecessary.
    rig.runtime->reachable = {false, true};
    auto out = rig.start(kLocal);
    // The run has to reach its wait before the clock is fired, since firing moves on just the
    // waits that are already pending.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.timers.pending(250ms) == 1; }, 5000));
    rig.timers.fire(250ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return out->done; }, 5000));
    // The scripted model list was left empty, so a successful install and start still ends by
    // asking for the model.
    EXPECT_EQ(out->value, ProvisionOutcome::needsDownload);
    EXPECT_EQ(rig.installer->installs, 1);
    EXPECT_EQ(rig.installer->starts, 1);
    EXPECT_EQ(rig.messages(), (QStringList{QString(), QStringLiteral("starting installer"), QStringLiteral("checking"),
                                           QStringLiteral("downloading installer"), QStringLiteral("done"),
                                           QStringLiteral("starting service")}));
    EXPECT_EQ(rig.phases(), (QList<ProvisionPhase>{ProvisionPhase::checking, ProvisionPhase::installing,
                                                   ProvisionPhase::starting, ProvisionPhase::ready}));
    const RuntimeSetupState& state = rig.state();
    EXPECT_TRUE(state.installed && state.reachable);
    EXPECT_FALSE(state.installSkipped || state.startSkipped);
}

TEST(Provision, AnAnsweringRuntimeCountsAsInstalledOnlyWhenTheInstallerAcceptsIt) {
    for (const bool accepts : {true, false}) {
        SCOPED_TRACE(accepts ? "accepts" : "does not accept");
        // No reachable script is set, so the runtime answers from the first probe. Whether an
        // install happens then rests on accepts alone: 0 installs when true, 1 when false. The
        // model is present both times, so both runs end ready.
        Rig rig;
        rig.installer->accepts = accepts;
        rig.runtime->models = {QStringLiteral("qwen2.5:7b")};
        EXPECT_EQ(rig.run(kLocal), ProvisionOutcome::ready);
        EXPECT_EQ(rig.installer->installs, accepts ? 0 : 1);
        EXPECT_EQ(rig.state().installSkipped, accepts);
    }
}

TEST(Provision, AFailingInstallShowsItsTextAndUndoesItsLeftovers) {
    Rig rig;
    rig.runtime->reachable = {false};
    rig.installer->failure = QStringLiteral("pkexec: user canceled");
    rig.installer->leftovers = {QStringLiteral("a"), QStringLiteral("b")};
    EXPECT_EQ(rig.run(kLocal), ProvisionOutcome::failed);
    EXPECT_EQ(rig.state().phase, ProvisionPhase::failed);
    EXPECT_EQ(rig.state().error, QStringLiteral("pkexec: user canceled"));
    EXPECT_EQ(rig.state().errorDetail, QStringLiteral("pkexec: user canceled"));
    // A failed install uses the same newest-first clean-up as a cancel: a was added before b, so b
    // is removed first.
    EXPECT_EQ(rig.state().removed, (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
    // The failure ends the run here instead of falling through to the start step.
    EXPECT_EQ(rig.installer->starts, 0);
}

// Installed but silent: start (the port of the address, or none), then poll on the clock.
TEST(Provision, AStoppedRuntimeIsStartedAndPolledUntilItAnswers) {
    struct Case {
        QString baseUrl;
        std::optional<int> port;
    };
    // The second address names no port, and the installer must then be given nullopt instead of an
    // assumed number.
    for (const Case& c : {Case{kLocal, 11434}, Case{QStringLiteral("http://localhost/v1"), std::nullopt}}) {
        SCOPED_TRACE(c.baseUrl.toStdString());
        Rig rig;
        rig.installer->installed = true;
        // The first false is the probe before the start. The other three answer the polls: false,
        // false, true, which is why the loop below fires the clock exactly three times.
        rig.runtime->reachable = {false, false, false, true};
        rig.runtime->models = {QStringLiteral("qwen2.5:7b")};
        auto out = rig.start(c.baseUrl);
        for (int poll = 0; poll < 3; ++poll) {
            // One pending wait at a time: each poll waits 250 ms first and probes afterwards, and
            // the next wait is armed when that probe has failed.
            ASSERT_TRUE(QTest::qWaitFor([&] { return rig.timers.pending(250ms) == 1; }, 5000));
            EXPECT_EQ(rig.state().phase, ProvisionPhase::starting);
            EXPECT_EQ(rig.state().message, QStringLiteral("starting service"));
            rig.timers.fire(250ms);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return out->done; }, 5000));
        EXPECT_EQ(out->value, ProvisionOutcome::ready);
        EXPECT_EQ(rig.installer->startPort, c.port);
        EXPECT_TRUE(rig.state().reachable);
        EXPECT_FALSE(rig.state().startSkipped);
    }
}

// A start command that never returns is given 8 s; then 40 polls 250 ms apart, and the failure
// says whether a leftover of an earlier install was cleared.
TEST(Provision, AHangingStartIsBoundedThenPollingGivesUp) {
    struct Case {
        std::optional<bool> cleared;
        const char* error;
    };
    // Just a cleared value of true changes the advice. With nullopt or false the plain message
    // stays, because nothing was removed that would make a retry behave differently.
    const QList<Case> cases{
        {std::nullopt, "Ollama did not become reachable after install."},
        {false, "Ollama did not become reachable after install."},
        {true, "Ollama did not become reachable, and what was found of it was a leftover from an earlier install. That has "
               "been cleared \u2014 press Retry to install it properly."},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Rig rig;
        rig.installer->installed = true;
        rig.installer->startMode = ScriptedInstaller::Start::hangs;
        rig.installer->stale = c.cleared;
        rig.runtime->reachable = {false};
        auto out = rig.start(kLocal);
        // The start command hangs, so the run's sole way forward is this 8 s bound.
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.timers.pending(8s) == 1; }, 5000));
        EXPECT_EQ(rig.timers.pending(250ms), 0) << "no polling before the start bound";
        rig.timers.fire(8s);
        // Running out of the bound is logged and not treated as a failure, because a server may be
        // coming up even though its command has not returned.
        EXPECT_EQ(log.linesWith(QStringLiteral("[provision] the start command has not returned; polling anyway")).size(), 1);
        int polls = 0;
        // After the last poll no new wait is armed, so the loop must accept either a pending timer
        // or a finished run; waiting for the timer alone would time out at the end. The 40 polls
        // stand for 10 s on the manual clock.
        while (!out->done) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return out->done || rig.timers.pending(250ms) == 1; }, 5000));
            if (out->done) break;
            rig.timers.fire(250ms);
            ++polls;
        }
        EXPECT_EQ(polls, RuntimeProvisioner::kPolls);
        // One probe before the start plus one for each poll: 1 + 40 = 41.
        EXPECT_EQ(rig.runtime->reachableCalls, 1 + RuntimeProvisioner::kPolls);
        EXPECT_EQ(out->value, ProvisionOutcome::failed);
        EXPECT_EQ(rig.state().error, QString::fromUtf8(c.error));
    }
}

TEST(Provision, AStartCommandThatCannotRunFailsWithItsText) {
    Rig rig;
    rig.installer->installed = true;
    // Unlike a hanging start, a start that fails outright ends the run with its own text, not with
    // the message about the runtime staying unreachable.
    rig.installer->startMode = ScriptedInstaller::Start::fails;
    rig.runtime->reachable = {false};
    EXPECT_EQ(rig.run(kLocal), ProvisionOutcome::failed);
    EXPECT_EQ(rig.state().error, QStringLiteral("no such file"));
}

// Cancel mid-install: canceling with its message, the leftovers undone newest first, the notes
// kept, and the cancel call returns only once the run has ended.
TEST(Provision, CancelDuringInstallUndoesLeftoversAndSummarises) {
    Rig rig;
    rig.runtime->reachable = {false};
    rig.installer->gated = true;
    // The entry marked with an exclamation mark is a leftover whose removal does not succeed: it
    // appears in neither removed nor cleaned below, and the entry before it is still undone.
    rig.installer->leftovers = {QStringLiteral("the old tool"), QStringLiteral("!busy file"), QStringLiteral("the cache")};
    rig.installer->notes = {QStringLiteral("It keeps running.")};
    auto out = rig.start(kLocal);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.timers.pending(kInstallGate) == 1; }, 5000));
    // The first gate lets the install move on one step, so the cancel arrives in the middle of the
    // work and not before it has begun.
    rig.timers.fire(kInstallGate);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.timers.pending(kInstallGate) == 1; }, 5000));
    EXPECT_EQ(rig.state().phase, ProvisionPhase::installing);

    bool cancelReturned = false;
    // Named, so the coroutine's captures outlive its suspension.
    const auto cancelAndNote = [&]() -> QCoro::Task<> {
        co_await rig.provisioner->cancel();
        cancelReturned = true;
    };
    // A QCoro task runs at once up to its first suspension, so the canceling phase and its message
    // can be checked before the event loop turns again.
    auto canceling = cancelAndNote();
    EXPECT_EQ(rig.state().phase, ProvisionPhase::canceling);
    EXPECT_EQ(rig.state().message, QStringLiteral("stopping and cleaning up"));
    // The install holds on its gate: the cancel is seen at its next step.
    EXPECT_FALSE(cancelReturned);
    rig.timers.fire(kInstallGate);
    // Both conditions are awaited because the run and the cancel call are separate coroutines;
    // cancelReturned must not be set while the install still holds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return out->done && cancelReturned; }, 5000));
    EXPECT_EQ(out->value, ProvisionOutcome::canceled);
    EXPECT_EQ(rig.state().phase, ProvisionPhase::canceled);
    EXPECT_EQ(rig.state().removed, (QStringList{QStringLiteral("the cache"), QStringLiteral("the old tool")}));
    EXPECT_EQ(rig.state().notes, QStringList{QStringLiteral("It keeps running.")});
    // Built from the two lists checked above, in the same order: removed names first, then the
    // note.
    EXPECT_EQ(rig.state().message, QStringLiteral("Canceled. Removed the cache and the old tool. It keeps running."));
    EXPECT_EQ(rig.installer->cleaned, (QStringList{QStringLiteral("the cache"), QStringLiteral("the old tool")}));
}

TEST(Provision, CancelWhenNothingRunsReturnsAtOnceAndANewRunEndsTheOldOne) {
    Rig rig;
    // With no run to stop, the phase stays idle; it must not turn into canceled.
    runTask(rig.provisioner->cancel());
    EXPECT_EQ(rig.state().phase, ProvisionPhase::idle);

    rig.installer->installed = true;
    rig.installer->startMode = ScriptedInstaller::Start::hangs;
    rig.runtime->reachable = {false};
    auto first = rig.start(kLocal);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.timers.pending(8s) == 1; }, 5000));
    // Swapped in before the second run begins, so that run finds the runtime answering and needs
    // no start. The first run has already made its probe and is held at the start bound.
    rig.runtime->reachable = {true};
    auto second = rig.start(kLocal);
    // The 8 s timer is not fired: the cancel itself has to wake the first run from its wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->done && second->done; }, 5000));
    EXPECT_EQ(first->value, ProvisionOutcome::canceled);
    EXPECT_EQ(second->value, ProvisionOutcome::needsDownload);
    // State belongs to the provisioner and not to a single run, so what remains must be the ending
    // of the second run, with nothing of the canceled first one.
    EXPECT_EQ(rig.state().phase, ProvisionPhase::ready);
    EXPECT_TRUE(rig.state().notes.isEmpty());
}

// ---- end to end, against fake tools on PATH and a fake server in its own process ----

RuntimeProvisionerParts realOllama(ManualTimers& timers, const FakeComputer& rig) {
    InstallerPlaces places;
    // No fixed folders to look in, so an Ollama installed on the computer running the tests is not
    // picked up through them.
    places.toolFolders = {};
    places.serveLogFolder = rig.path(QStringLiteral("logs"));
    // The .invalid top-level domain is reserved and does not resolve, so a request that got past
    // the fake curl would fetch nothing.
    places.ollamaInstallScript = QStringLiteral("https://example.invalid/install.sh");
    // The process runner and the provisioner share one manual clock, so a test can fire the waits
    // of both from the same object.
    return {QStringLiteral("ollama"), std::make_shared<OllamaRuntimeClient>(),
            std::make_shared<OllamaInstaller>(ProcessRunner(timers.timer()), places), timers.timer()};
}

TEST(ProvisionEndToEnd, AStoppedOllamaIsStartedOnTheAddressPortAndFound) {
    FakeComputer rig;
    rig.fakeOllama(rig.bin(), QStringLiteral("qwen2.5:7b"));
    const int port = FakeComputer::freePort();
    const QString baseUrl = QStringLiteral("http://127.0.0.1:%1/v1").arg(port);
    ManualTimers timers;
    RuntimeProvisioner provisioner(realOllama(timers, rig));
    auto out = std::make_shared<test::Started<ProvisionOutcome>>();
    test::drive(provisioner.provision(baseUrl, QStringLiteral("qwen2.5:7b")), out);
    int polls = 0;
    // The clock is manual but the server is a real process. Firing without pause could spend all
    // 40 polls before it listens, hence the real wait on its pid file inside the loop.
    while (!out->done && polls < RuntimeProvisioner::kPolls) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return out->done || timers.pending(250ms) == 1; }, 10000));
        if (out->done) break;
        // Gives the fake server a moment of real time to bind before the next poll.
        (void)QTest::qWaitFor([&] { return rig.exists(QStringLiteral("server.pid")); }, 5000);
        timers.fire(250ms);
        ++polls;
    }
    // Stopped ahead of the checks, because a failed ASSERT returns from the test at once and would
    // leave the server running.
    rig.stopServer();
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->value, ProvisionOutcome::ready);
    // The server is handed host and port taken from the base URL, without the scheme and the /v1
    // path.
    EXPECT_EQ(rig.read(QStringLiteral("serve-host")), QStringLiteral("127.0.0.1:%1").arg(port));
    EXPECT_FALSE(provisioner.state().startSkipped);
    EXPECT_TRUE(provisioner.state().reachable && provisioner.state().modelPresent);
}

// The root installer's child ignores SIGTERM: cancel ends both, and the summary carries the note
// that keeps the panel open.
TEST(ProvisionEndToEnd, CancelDuringTheAdministratorInstallEndsItsWholeGroup) {
    FakeComputer rig;
    // Succeeds without fetching anything, so the run gets past the download to the administrator
    // step.
    rig.tool(QStringLiteral("curl"), QStringLiteral("exit 0"));
    // The leader notes its pid, starts the child in the background and waits for it. The child
    // ignores SIGTERM before it writes its own pid, and exec keeps both the pid and the ignored
    // signal, so the sleep that follows resists SIGTERM too.
    rig.tool(QStringLiteral("pkexec"), QStringLiteral("echo $$ > \"$RIG/leader.pid\"\n"
                                                      "sh -c 'trap \"\" TERM; echo $$ > \"$1/child.pid\"; exec sleep 600' x \"$RIG\" &\n"
                                                      "wait"));
    ManualTimers timers;
    RuntimeProvisioner provisioner(realOllama(timers, rig));
    auto out = std::make_shared<test::Started<ProvisionOutcome>>();
    test::drive(provisioner.provision(QStringLiteral("http://127.0.0.1:%1").arg(FakeComputer::freePort()),
                                      QStringLiteral("qwen2.5:7b")),
                out);
    // Waiting for the child's file is enough for both: the leader writes its pid before it starts
    // the child. It also means the child already ignores SIGTERM when the cancel comes.
    ASSERT_TRUE(rig.waitForFile(QStringLiteral("child.pid")));
    const qint64 leader = rig.read(QStringLiteral("leader.pid")).toLongLong();
    const qint64 child = rig.read(QStringLiteral("child.pid")).toLongLong();
    rig.remember(child);
    EXPECT_EQ(provisioner.state().phase, ProvisionPhase::installing);
    EXPECT_EQ(provisioner.state().message, QStringLiteral("downloading installer"));

    // Captured from here on, so the count below covers the cancel and not the earlier steps.
    LogCapture log;
    runTask(provisioner.cancel());
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->value, ProvisionOutcome::canceled);
    EXPECT_EQ(provisioner.state().phase, ProvisionPhase::canceled);
    // Nothing was removed, so the administrator note follows "Canceled." directly.
    EXPECT_EQ(provisioner.state().message, QStringLiteral("Canceled. ") + OllamaInstaller::administratorNote());
    EXPECT_EQ(log.linesWith(QStringLiteral("[proc] canceled the tool")).size(), 1);
    // The leader must be gone before the clock moves, as it does not ignore SIGTERM.
    EXPECT_TRUE(test::processGoneSoon(leader));
    // Exactly one 2 s wait is pending after the cancel has returned. Firing it must end the child,
    // which SIGTERM alone could not do.
    EXPECT_EQ(timers.fire(2s), 1);
    EXPECT_TRUE(test::processGoneSoon(child));
}

}  // namespace
}  // namespace tarnwell
