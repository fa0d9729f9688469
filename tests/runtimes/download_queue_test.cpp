/*
 * Drives the download queue against a fake runtime whose transfers stay open until a test feeds
 * them events or ends them. A request goes in through enqueue, the fake records the started
 * transfer, and the test plays the runtime by calling that transfer's sink. The queue's entries
 * and the answer to the waiting caller are then checked. Time stands still unless a test moves the
 * manual clock, and polls run only when their timer is fired, so the usual order is advance, fire,
 * settle, look. The last two tests check the formatting and status functions without a queue.
 */
#include "app/runtimes/download_queue.h"

#include "tests/runtimes/fake_tools.h"
#include "tests/runtimes/held_runtime.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::bytes;
using test::doneEvent;
using test::end;
using test::HeldRuntime;
using test::settle;

// The members are initialised before the constructor body runs, so startAfresh can use them
// although they are declared below it. The queue is declared last and is therefore released first,
// while the runtime, clock and timers it was given still exist.
class DownloadQueueTest : public testing::Test {
protected:
    DownloadQueueTest() { startAfresh(); }
    // A new queue over the current runtime.
    void startAfresh() {
        DownloadQueueNotifier::Parts parts;
        // The runtime is looked up at each call and not copied, so a test can put another one in
        // place and then call startAfresh. The lambda holds a pointer to the fixture and must not
        // outlive it.
        parts.services = [this](const QString&) { return runtime; };
        parts.clock = clock;
        parts.pollTimer = polls.timer();
        queue = std::make_shared<DownloadQueueNotifier>(parts);
    }
    // Starts the request without waiting for the download and lets pending work run once. The
    // result stays open until the queue answers, so check done before reading value. A false
    // answer means that the wait ended without the model being installed.
    std::shared_ptr<test::Started<bool>> enqueue(const QString& model, const QString& runtimeId = QStringLiteral("ollama"),
                                                 const QString& url = QStringLiteral("http://127.0.0.1:11434/v1")) {
        auto out = std::make_shared<test::Started<bool>>();
        test::drive(queue->enqueue(url, model, runtimeId), out);
        settle();
        return out;
    }
    // A missing entry fails the test but returns an empty one, so the caller does not follow a
    // null pointer. The reference shows the queue's present state: fetch it again after a change,
    // or copy it to compare with later.
    const DownloadEntry& entry(const QString& model, const QString& runtimeId = QStringLiteral("ollama")) const {
        const DownloadEntry* found = queue->state().entry({model, runtimeId});
        EXPECT_NE(found, nullptr) << model.toStdString();
        static const DownloadEntry none;
        return found ? *found : none;
    }

    std::shared_ptr<HeldRuntime> runtime = std::make_shared<HeldRuntime>();
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    test::ManualTimers polls;
    std::shared_ptr<DownloadQueueNotifier> queue;
};

TEST_F(DownloadQueueTest, AThirdDownloadWaitsAndStartsWhenOneEnds) {
    // Two transfers run at a time, so a and b start while c and d wait. When a completes its slot
    // goes to c, and when b is canceled its slot goes to d.
    auto a = enqueue(QStringLiteral("a"));
    auto b = enqueue(QStringLiteral("b"));
    auto c = enqueue(QStringLiteral("c"));
    auto d = enqueue(QStringLiteral("d"));
    EXPECT_EQ(runtime->started(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(entry(QStringLiteral("c")).status, DownloadStatus::queued);
    EXPECT_EQ(queue->state().queue.size(), 2);

    QList<DownloadStatus> seen;
    QObject::connect(queue.get(), &NotifierBase::changed, [&] {
        // The signal may come several times for one status, so repeats are skipped. The a in here
        // is the entry and hides the request handle a of the test, which is used again further
        // down.
        if (const DownloadEntry* a = queue->state().entry({QStringLiteral("a"), QStringLiteral("ollama")}))
            if (seen.isEmpty() || seen.last() != a->status) seen << a->status;
    });
    // The model has to be listed before the done event is sent, because that event starts the
    // install check.
    runtime->installed << QStringLiteral("a");
    runtime->of(QStringLiteral("a"))->sink(doneEvent());
    settle();
    EXPECT_EQ(seen, (QList<DownloadStatus>{DownloadStatus::finalising, DownloadStatus::completed}))
        << "only the install check completes it";
    ASSERT_TRUE(a->done);
    EXPECT_TRUE(*a->value);
    EXPECT_EQ(runtime->started(), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}))
        << "the oldest waiting request goes first";

    test::runTask(queue->cancel({QStringLiteral("b"), QStringLiteral("ollama")}));
    settle();
    EXPECT_EQ(runtime->started().last(), QStringLiteral("d"));
    // The canceled request is answered false at once, while c is now running and d has just
    // started, so both callers are still waiting.
    EXPECT_FALSE(*b->value);
    EXPECT_FALSE(c->done);
    EXPECT_FALSE(d->done);
}

TEST_F(DownloadQueueTest, ATransferThatEndsWithoutTheModelInstalledFails) {
    auto pull = enqueue(QStringLiteral("qwen2.5:7b"));
    // Half of the bytes have arrived when the transfer ends without a done event. The queue still
    // asks the runtime whether the model is there, and the missing model turns the end into a
    // failure with its own explanation.
    runtime->of(QStringLiteral("qwen2.5:7b"))->sink(bytes(500, 1000));
    EXPECT_EQ(entry(QStringLiteral("qwen2.5:7b")).status, DownloadStatus::downloading);
    end(runtime->of(QStringLiteral("qwen2.5:7b")));  // cut off: no success line
    settle();
    const DownloadEntry& cut = entry(QStringLiteral("qwen2.5:7b"));
    EXPECT_EQ(cut.status, DownloadStatus::failed);
    EXPECT_EQ(cut.error, QStringLiteral("The download finished but Ollama still reports qwen2.5:7b as missing. Try again, "
                                        "or check its Downloads panel for an error."));
    EXPECT_FALSE(*pull->value);

    auto again = std::make_shared<test::Started<bool>>();
    test::drive(queue->retry({QStringLiteral("qwen2.5:7b"), QStringLiteral("ollama")}), again);
    settle();
    EXPECT_EQ(runtime->transfers.size(), 2) << "Retry asks the runtime again, which resumes";
    runtime->installed << QStringLiteral("qwen2.5:7b");
    // The test relies on the fake giving the newest transfer of a name here. The first one has
    // ended, and its events would no longer count.
    runtime->of(QStringLiteral("qwen2.5:7b"))->sink(doneEvent());
    settle();
    EXPECT_EQ(entry(QStringLiteral("qwen2.5:7b")).status, DownloadStatus::completed);
    EXPECT_TRUE(*again->value);
}

TEST_F(DownloadQueueTest, EventsOfATransferLetGoChangeNothing) {
    auto pull = enqueue(QStringLiteral("a"));
    // The transfer is kept in hand before the cancel, because after the retry a lookup by name
    // would give the new one.
    const auto first = runtime->of(QStringLiteral("a"));
    test::runTask(queue->cancel({QStringLiteral("a"), QStringLiteral("ollama")}));
    EXPECT_TRUE(first->cancel.isCanceled()) << "Cancel stops the pull";
    // A copy and not a reference, so that the comparison after the late events is made with the
    // entry as it was at the cancel.
    const DownloadEntry canceled = entry(QStringLiteral("a"));
    EXPECT_EQ(canceled.status, DownloadStatus::canceled);
    EXPECT_EQ(canceled.statusText, QStringLiteral("Canceled. Ollama keeps the layers it already fetched, so downloading "
                                                  "again resumes rather than starting over."));
    first->sink(bytes(700, 1000));
    end(first, QStringLiteral("operation canceled"));
    settle();
    EXPECT_EQ(entry(QStringLiteral("a")), canceled);

    // A Retry's new job is the key's job now; the old one still cannot touch the entry.
    auto again = std::make_shared<test::Started<bool>>();
    test::drive(queue->retry({QStringLiteral("a"), QStringLiteral("ollama")}), again);
    settle();
    // The done event comes from the old transfer, and the key now has a running job again. If
    // events were matched by model and runtime alone, the new download would go on to the install
    // check; instead it stays at resolving.
    first->sink(doneEvent());
    settle();
    EXPECT_EQ(entry(QStringLiteral("a")).status, DownloadStatus::resolving);
    EXPECT_TRUE(entry(QStringLiteral("a")).running);
}

// What a cancel does depends on how far the entry is and who does the work. A waiting entry just
// leaves the queue, a running Ollama pull is stopped, and an LM Studio download is detached,
// because ending `lms` does not end the transfer inside LM Studio.
TEST_F(DownloadQueueTest, CancelUnqueuesDetachesOrCancelsByRuntime) {
    enqueue(QStringLiteral("a"));
    enqueue(QStringLiteral("b"));
    auto waiting = enqueue(QStringLiteral("c"));
    test::runTask(queue->cancel({QStringLiteral("c"), QStringLiteral("ollama")}));
    EXPECT_EQ(entry(QStringLiteral("c")).statusText, QStringLiteral("Removed from the queue. Nothing had started."));
    EXPECT_FALSE(runtime->started().contains(QStringLiteral("c"))) << "a queued entry never reaches the runtime";
    EXPECT_FALSE(*waiting->value);

    const QString lm = QStringLiteral("lmstudio");
    // The requests a and b hold the two slots, so one is given back before the LM Studio download
    // is started.
    test::runTask(queue->cancel({QStringLiteral("a"), QStringLiteral("ollama")}));
    auto watched = enqueue(QStringLiteral("qwen/qwen3-8b"), lm);
    ASSERT_TRUE(runtime->of(QStringLiteral("qwen/qwen3-8b")));
    test::runTask(queue->cancel({QStringLiteral("qwen/qwen3-8b"), lm}));
    const DownloadEntry& detached = entry(QStringLiteral("qwen/qwen3-8b"), lm);
    EXPECT_EQ(detached.status, DownloadStatus::detached);
    // A detached entry counts as active although nobody here waits for it any more. A second
    // request for the same key is therefore answered false immediately and does not start another
    // transfer.
    EXPECT_TRUE(detached.isActive());
    EXPECT_TRUE(runtime->of(QStringLiteral("qwen/qwen3-8b"))->cancel.isCanceled()) << "Detach ends the lms child";
    EXPECT_FALSE(*watched->value);
    auto again = enqueue(QStringLiteral("qwen/qwen3-8b"), lm);
    ASSERT_TRUE(again->done) << "a detached entry is still active: nothing starts";
    EXPECT_FALSE(*again->value);
}

TEST_F(DownloadQueueTest, RemoteLmStudioIsRefusedWithoutAskingTheRuntime) {
    auto refused = enqueue(QStringLiteral("qwen/qwen3-8b"), QStringLiteral("lmstudio"), QStringLiteral("http://10.0.0.5:1234/v1"));
    ASSERT_TRUE(refused->done);
    EXPECT_FALSE(*refused->value);
    // The refusal happens before a transfer is asked for, and the entry carries the same sentence
    // that the LM Studio services give for a remote host.
    EXPECT_TRUE(runtime->transfers.isEmpty());
    EXPECT_EQ(entry(QStringLiteral("qwen/qwen3-8b"), QStringLiteral("lmstudio")).error,
              QStringLiteral("Cannot download models on a remote LM Studio host. Download \"qwen/qwen3-8b\" in LM Studio "
                             "on 10.0.0.5, then press Save again."));
}

TEST_F(DownloadQueueTest, ErrorStallAndAFailingInstallCheck) {
    enqueue(QStringLiteral("a"));
    // An error event fails the entry as soon as it arrives, without waiting for the transfer to
    // end, and the runtime's own words are kept in errorDetail. A stall also ends the wait with
    // false, but its text goes to the status text.
    DownloadProgress problem;
    problem.error = QStringLiteral("pull model manifest: file does not exist");
    runtime->of(QStringLiteral("a"))->sink(problem);
    EXPECT_EQ(entry(QStringLiteral("a")).status, DownloadStatus::failed);
    EXPECT_EQ(entry(QStringLiteral("a")).errorDetail, problem.error);

    auto stalled = enqueue(QStringLiteral("b"));
    DownloadProgress stall;
    stall.stalled = true;
    stall.error = QStringLiteral("no progress");
    runtime->of(QStringLiteral("b"))->sink(stall);
    EXPECT_EQ(entry(QStringLiteral("b")).status, DownloadStatus::stalled);
    EXPECT_EQ(entry(QStringLiteral("b")).statusText, QStringLiteral("no progress"));
    EXPECT_FALSE(*stalled->value);

    // The capture has to exist before the check runs, or the line it looks for would be missed.
    test::LogCapture log;
    runtime->installedThrows = true;
    // The transfers of a and b were not ended by the test, yet c starts: a failed or stalled entry
    // gives its slot back.
    auto c = enqueue(QStringLiteral("c"));
    runtime->of(QStringLiteral("c"))->sink(doneEvent());
    settle();
    const DownloadEntry& unchecked = entry(QStringLiteral("c"));
    EXPECT_EQ(unchecked.status, DownloadStatus::failed) << "a check that could not be made is no answer";
    EXPECT_EQ(unchecked.error, QStringLiteral("The download finished but Ollama could not be asked whether it now has c "
                                              "(runtime went away). Try again, or check its Downloads panel."));
    ASSERT_TRUE(c->done);
    EXPECT_FALSE(*c->value);
    EXPECT_FALSE(log.linesWith(QStringLiteral("[download] could not confirm the model is installed")).isEmpty());

    // A runtime that answers, but whose list cannot be read, is no more an answer than one that throws.
    runtime->installedThrows = false;
    runtime->listUnreadable = true;
    auto d = enqueue(QStringLiteral("d"));
    runtime->of(QStringLiteral("d"))->sink(doneEvent());
    settle();
    // No exception was thrown this time, so the message has no reason in brackets, unlike the one
    // for c.
    EXPECT_EQ(entry(QStringLiteral("d")).error, QStringLiteral("The download finished but Ollama could not be asked "
                                                               "whether it now has d. Try again, or check its Downloads panel."));
    ASSERT_TRUE(d->done);
    EXPECT_FALSE(*d->value);
}

// Killing `lms` does not end LM Studio's own transfer: such a run is looked at again first.
TEST_F(DownloadQueueTest, AKilledLmsRunIsLookedAtAgainBeforeItIsCalledFailed) {
    const QString lm = QStringLiteral("lmstudio");
    const QString model = QStringLiteral("qwen/qwen2.5-7b");
    const QString killed = QStringLiteral("lms get qwen/qwen2.5-7b failed (exit -1).");
    // The ages of partial files are judged against the queue's clock, so the file times are
    // derived from the manual clock and not from the system time.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count());
    const struct Case {
        const char* name;
        bool killed;
        bool installed;
        std::optional<int> partialAgeSeconds;
        DownloadStatus status;
        bool answer;
    } cases[] = {
        {"the runtime has the model", true, true, std::nullopt, DownloadStatus::completed, true},
        {"the runtime still writes it", true, false, 5, DownloadStatus::detached, false},
        {"an old partial file only", true, false, 600, DownloadStatus::failed, false},
        {"nothing there", true, false, std::nullopt, DownloadStatus::failed, false},
        // lms said what went wrong ("no space left"): that is the answer, whatever is on disk.
        {"a failure lms reported", false, false, 5, DownloadStatus::failed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the runtime and the queue are new for each case, since an entry left for the same
        // key would influence the next request.
        runtime = std::make_shared<HeldRuntime>();
        if (c.installed) runtime->installed << model;
        if (c.partialAgeSeconds)
            runtime->active = {{model, 4000, now.addSecs(-*c.partialAgeSeconds), QStringLiteral("/m/q.part")}};
        startAfresh();
        auto waiting = enqueue(model, lm, QStringLiteral("http://localhost:1234/v1"));
        DownloadProgress failure;
        failure.error = killed;
        failure.driverKilled = c.killed;
        // The error event and the end of the transfer follow each other as with the real driver.
        // With driverKilled set, the entry may not be settled as failed before the runtime has
        // been looked at.
        runtime->of(model)->sink(failure);
        end(runtime->of(model));
        settle();
        const DownloadEntry& after = entry(model, lm);
        EXPECT_EQ(after.status, c.status);
        EXPECT_FALSE(after.running);
        ASSERT_TRUE(waiting->done);
        EXPECT_EQ(*waiting->value, c.answer);
        if (c.status == DownloadStatus::failed) {
            EXPECT_EQ(after.error, killed);
        }
        if (c.status == DownloadStatus::detached) {
            // The size comes from the partial file, as the lms run itself reported no bytes.
            EXPECT_EQ(after.bytesDone, 4000);
            EXPECT_EQ(after.statusText, QStringLiteral("lms stopped, but LM Studio is still writing Qwen 2.5 (7B). Following "
                                                       "it from here — Reattach to drive it again, or cancel it in "
                                                       "LM Studio's Downloads panel."));
            // LM Studio finishes: the partial file goes and the model is listed.
            runtime->active.clear();
            runtime->installed << model;
            // Following works by polling: exactly one poll must be waiting, and firing it lets the
            // queue see that the file is gone and the model is listed.
            ASSERT_EQ(polls.fire(DownloadQueueNotifier::kPollEvery), 1);
            settle();
            EXPECT_EQ(entry(model, lm).status, DownloadStatus::completed);
        }
    }
}

TEST_F(DownloadQueueTest, RateWindowAndTimeLeftFollowTheSamples) {
    enqueue(QStringLiteral("a"));
    const auto sink = runtime->of(QStringLiteral("a"))->sink;
    // The first sample is taken at 0 seconds and the second at 2 seconds. The rate is (3000000 -
    // 1000000) / 2 = 1000000 bytes per second, and the 8000000 bytes left take 8 seconds.
    sink(bytes(1'000'000, 11'000'000));
    EXPECT_EQ(bytesPerSecond(entry(QStringLiteral("a")).rateWindow), std::nullopt) << "one sample gives no rate";
    clock->advance(2s);
    sink(bytes(3'000'000, 11'000'000));
    const DownloadEntry& running = entry(QStringLiteral("a"));
    EXPECT_DOUBLE_EQ(*bytesPerSecond(running.rateWindow), 1'000'000.0);
    EXPECT_EQ(estimateTimeLeft(running.rateWindow, running.bytesDone, running.bytesTotal), 8s);
    // The clock is now at 8 seconds, so the earlier samples are 8 and 6 seconds old. Both fall out
    // of the window and the new sample stands alone, which again gives no rate.
    clock->advance(6s);
    sink(bytes(4'000'000, 11'000'000));
    EXPECT_EQ(entry(QStringLiteral("a")).rateWindow.samples.size(), 1) << "samples older than 5 s are dropped";
}

TEST_F(DownloadQueueTest, DiscardingOllamaDataExplainsTheSharedCache) {
    enqueue(QStringLiteral("a"));
    runtime->of(QStringLiteral("a"))->sink(bytes(10, 100));
    // The pull is still running at this point, so discarding also has to stop it, and the entry
    // ends as canceled. Nothing is listed as removed, because Ollama's layers stay in its cache.
    const PartialCleanup result = test::runTask(queue->discardPartial({QStringLiteral("a"), QStringLiteral("ollama")}, QString()));
    EXPECT_TRUE(result.removed.isEmpty());
    EXPECT_EQ(entry(QStringLiteral("a")).status, DownloadStatus::canceled);
    EXPECT_EQ(entry(QStringLiteral("a")).statusText,
              QStringLiteral("Ollama keeps its partly downloaded layers in a shared cache that cannot be cleared per model "
                             "\u2014 it reuses them to resume, so downloading again picks up where this stopped."));
}

TEST_F(DownloadQueueTest, DisposalStopsEveryJobAndAnswersEveryWaitFalse) {
    auto a = enqueue(QStringLiteral("a"));
    auto b = enqueue(QStringLiteral("b"));
    auto c = enqueue(QStringLiteral("c"));
    // The transfer is fetched first so that its cancel token can be inspected after the queue is
    // gone. Here a and b are running and c is waiting; an unanswered wait would leave its caller
    // suspended for good.
    const auto transfer = runtime->of(QStringLiteral("a"));
    queue.reset();
    settle();
    EXPECT_TRUE(transfer->cancel.isCanceled());
    for (const auto& waited : {a, b, c}) {
        ASSERT_TRUE(waited->done);
        EXPECT_FALSE(*waited->value);
    }
}

// The name of a transfer the runtime runs by itself is the runtime's word: shown escaped.
TEST_F(DownloadQueueTest, AnAdoptedTransferShowsItsNameEscaped) {
    const QString lm = QStringLiteral("lmstudio");
    // The name holds a line break and a right-to-left override, which could split or reorder the
    // text around it. The display name shows both as written-out codes, while the entry is still
    // found under the raw name. The file time is the system's, which does no harm since the status
    // is not checked.
    const QString odd = QStringLiteral("evil\nINJECTED\u202E");
    runtime->active = {{odd, 1000, QDateTime::currentDateTimeUtc(), QStringLiteral("/m/a.part")}};
    test::runTask(queue->refreshInstalled(QStringLiteral("http://localhost:1234/v1"), lm));
    EXPECT_EQ(entry(odd, lm).displayName, QStringLiteral("evil\\u000AINJECTED\\u202E"));
}

TEST_F(DownloadQueueTest, TransfersTheRuntimeRunsByItselfAreAdoptedAndFollowed) {
    const QString lm = QStringLiteral("lmstudio");
    const QString url = QStringLiteral("http://localhost:1234/v1");
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count());
    runtime->installed << QStringLiteral("qwen/qwen2.5-32b");
    // The limit between active and idle is 120 seconds: a file written 119 seconds ago is followed
    // as detached, and one written 121 seconds ago is adopted as stalled. The third is being
    // written right now but its model is installed, so it gets no entry.
    runtime->active = {{QStringLiteral("qwen/qwen2.5-7b"), 1000, now.addSecs(-119), QStringLiteral("/m/a.part")},
                       {QStringLiteral("google/gemma-4-e4b"), 2000, now.addSecs(-121), QStringLiteral("/m/b.part")},
                       {QStringLiteral("qwen/qwen2.5-32b"), 3000, now, QStringLiteral("/m/c.part")}};
    const InstalledModels check = test::runTask(queue->refreshInstalled(url, lm));
    EXPECT_TRUE(check.reachable);
    EXPECT_TRUE(check.installed.value(QStringLiteral("qwen/qwen2.5-32b")));
    const DownloadEntry& fresh = entry(QStringLiteral("qwen/qwen2.5-7b"), lm);
    EXPECT_EQ(fresh.status, DownloadStatus::detached);
    EXPECT_EQ(fresh.origin, DownloadOrigin::adoptedFromProbe);
    EXPECT_EQ(fresh.statusText, QStringLiteral("Already downloading in LM Studio. This app did not start it, so it can "
                                               "only be followed from here \u2014 cancel it in LM Studio if you want it stopped."));
    EXPECT_EQ(entry(QStringLiteral("google/gemma-4-e4b"), lm).status, DownloadStatus::stalled);
    EXPECT_EQ(entry(QStringLiteral("google/gemma-4-e4b"), lm).statusText,
              QStringLiteral("2000 B downloaded earlier. LM Studio is not writing to it now."));
    EXPECT_EQ(queue->state().entry({QStringLiteral("qwen/qwen2.5-32b"), lm}), nullptr) << "an installed model is not adopted";

    // It grows: detached with a rate; it stops for more than 120 s: stalled; it grows again: detached.
    clock->advance(2s);
    runtime->active = {{QStringLiteral("qwen/qwen2.5-7b"), 5000, now.addSecs(2), QStringLiteral("/m/a.part")}};
    // One poll serves all followed entries of the test, which is why a single timer is expected
    // although two entries are being followed.
    ASSERT_EQ(polls.fire(DownloadQueueNotifier::kPollEvery), 1);
    settle();
    EXPECT_EQ(entry(QStringLiteral("qwen/qwen2.5-7b"), lm).bytesDone, 5000);
    EXPECT_EQ(entry(QStringLiteral("qwen/qwen2.5-7b"), lm).status, DownloadStatus::detached);
    // The file keeps its 5000 bytes and its old time while the clock moves on by 121 seconds, one
    // more than the limit.
    clock->advance(121s);
    ASSERT_EQ(polls.fire(DownloadQueueNotifier::kPollEvery), 1);
    settle();
    EXPECT_EQ(entry(QStringLiteral("qwen/qwen2.5-7b"), lm).status, DownloadStatus::stalled);
    // The clock has advanced 2 + 121 = 123 seconds by now, so this file time is the present moment
    // and the larger size counts as fresh growth.
    runtime->active = {{QStringLiteral("qwen/qwen2.5-7b"), 9000, now.addSecs(123), QStringLiteral("/m/a.part")}};
    ASSERT_EQ(polls.fire(DownloadQueueNotifier::kPollEvery), 1);
    settle();
    EXPECT_EQ(entry(QStringLiteral("qwen/qwen2.5-7b"), lm).status, DownloadStatus::detached);

    // Reattach takes the entry back; once nothing is left to follow, the poll ends.
    test::drive(queue->retry({QStringLiteral("qwen/qwen2.5-7b"), lm}), std::make_shared<test::Started<bool>>());
    test::drive(queue->retry({QStringLiteral("google/gemma-4-e4b"), lm}), std::make_shared<test::Started<bool>>());
    EXPECT_TRUE(entry(QStringLiteral("qwen/qwen2.5-7b"), lm).running);
    // One poll may still be waiting from before the retries. It is run to show that it does not
    // set up another.
    polls.fire(DownloadQueueNotifier::kPollEvery);
    settle();
    EXPECT_EQ(polls.pending(DownloadQueueNotifier::kPollEvery), 0);
}

// A followed transfer whose partial file is gone: completed once the runtime lists the model, and
// when the runtime still does not after the stall time, a failed row that says why, after which
// the runtime is no longer asked.
TEST_F(DownloadQueueTest, AFollowedTransferWhosePartialFileIsGoneIsGivenUpInTime) {
    const QString lm = QStringLiteral("lmstudio");
    const QString url = QStringLiteral("http://localhost:1234/v1");
    const QString listed = QStringLiteral("qwen/qwen2.5-7b");
    const QString never = QStringLiteral("google/gemma-4-e4b");
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count());
    runtime->active = {{listed, 1000, now, QStringLiteral("/m/a.part")}, {never, 2000, now, QStringLiteral("/m/b.part")}};
    test::runTask(queue->refreshInstalled(url, lm));
    ASSERT_EQ(entry(never, lm).status, DownloadStatus::detached);

    runtime->active.clear();
    // The clock moves before the poll fires, because the poll judges the age of what it finds by
    // that clock. Settling lets the poll's questions to the runtime finish before the test looks.
    const auto tick = [&](std::chrono::seconds later) {
        clock->advance(later);
        polls.fire(DownloadQueueNotifier::kPollEvery);
        settle();
    };
    tick(2s);
    EXPECT_EQ(entry(listed, lm).status, DownloadStatus::detached) << "not listed yet";
    runtime->installed << listed;
    tick(2s);
    EXPECT_EQ(entry(listed, lm).status, DownloadStatus::completed);

    // The earlier ticks took 2 + 2 seconds, so this one brings the total since the file went to
    // exactly kStallAfter, and the entry is still followed. The next 2 seconds take it past the
    // limit from whichever poll the absence is counted.
    tick(DownloadQueueNotifier::kStallAfter - 4s);
    EXPECT_EQ(entry(never, lm).status, DownloadStatus::detached) << "the runtime may still be finishing it";
    tick(2s);
    const DownloadEntry& given = entry(never, lm);
    EXPECT_EQ(given.status, DownloadStatus::failed);
    EXPECT_EQ(given.error, QStringLiteral("The partly downloaded file is gone, and LM Studio has not listed ") +
                               given.displayName + QStringLiteral(" since. Download it again if you still want it."));
    // The number of questions is noted after the entry was given up. Three more ticks must leave
    // it unchanged, and no poll may be waiting, or the queue would go on asking for nothing.
    const int asked = runtime->installedAsked;
    for (int i = 0; i < 3; ++i) tick(2s);
    EXPECT_EQ(runtime->installedAsked, asked) << "nothing is left to ask about";
    EXPECT_EQ(polls.pending(DownloadQueueNotifier::kPollEvery), 0);

    // A stalled Ollama pull never had a partial file to see: it is given up after the same time,
    // saying so, and the runtime is no longer asked about it.
    enqueue(QStringLiteral("b"));
    DownloadProgress stall;
    stall.stalled = true;
    stall.error = QStringLiteral("no progress");
    runtime->of(QStringLiteral("b"))->sink(stall);
    // The first poll finds neither the model nor a file and leaves the stalled row as it was. The
    // second comes a full kStallAfter later and gives it up. The text differs from the one above
    // because no file was seen that could have gone.
    tick(2s);
    EXPECT_EQ(entry(QStringLiteral("b")).status, DownloadStatus::stalled);
    EXPECT_EQ(entry(QStringLiteral("b")).statusText, QStringLiteral("no progress"));
    tick(DownloadQueueNotifier::kStallAfter);
    const DownloadEntry& stalled = entry(QStringLiteral("b"));
    EXPECT_EQ(stalled.status, DownloadStatus::failed);
    EXPECT_EQ(stalled.error, QStringLiteral("Ollama has not listed b, and no partly downloaded file of it was found. "
                                            "Download it again if you still want it."));
    // The earlier "no progress" must be cleared, or the row would show the stall beside the new
    // error.
    EXPECT_TRUE(stalled.statusText.isEmpty()) << stalled.statusText.toStdString();
    const int askedThen = runtime->installedAsked;
    for (int i = 0; i < 3; ++i) tick(2s);
    EXPECT_EQ(runtime->installedAsked, askedThen);
    EXPECT_EQ(polls.pending(DownloadQueueNotifier::kPollEvery), 0);
}

// A killed lms run that LM Studio went on writing is followed; given up later, its row says
// why and no longer that LM Studio is still writing.
TEST_F(DownloadQueueTest, AGivenUpFollowedRunNoLongerSaysItIsStillWriting) {
    const QString lm = QStringLiteral("lmstudio");
    const QString model = QStringLiteral("qwen/qwen2.5-7b");
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count());
    // The file was written 5 seconds before the present time, recent enough for the killed run to
    // be followed instead of failed.
    runtime->active = {{model, 4000, now.addSecs(-5), QStringLiteral("/m/q.part")}};
    enqueue(model, lm, QStringLiteral("http://localhost:1234/v1"));
    DownloadProgress failure;
    failure.error = QStringLiteral("lms get qwen/qwen2.5-7b failed (exit -1).");
    failure.driverKilled = true;
    runtime->of(model)->sink(failure);
    end(runtime->of(model));
    settle();
    ASSERT_EQ(entry(model, lm).status, DownloadStatus::detached);
    // Makes sure that the text was there to begin with; otherwise the check for its absence at the
    // end would prove nothing.
    ASSERT_TRUE(entry(model, lm).statusText.contains(QStringLiteral("still writing")));

    runtime->active.clear();
    // The first poll notices that the file is gone, and the second comes a whole stall time after
    // it, so the entry is given up then.
    for (const auto later : {2s, std::chrono::seconds(DownloadQueueNotifier::kStallAfter)}) {
        clock->advance(later);
        polls.fire(DownloadQueueNotifier::kPollEvery);
        settle();
    }
    const DownloadEntry& given = entry(model, lm);
    EXPECT_EQ(given.status, DownloadStatus::failed);
    EXPECT_FALSE(given.statusText.contains(QStringLiteral("still writing"))) << given.statusText.toStdString();
    EXPECT_TRUE(given.error.value_or(QString()).startsWith(QStringLiteral("The partly downloaded file is gone")));
}

// The unit changes at 1000, so 999 stays in bytes. Up to two decimals are shown and trailing zeros
// are dropped: 1250 gives 1.25 KB, 1500 gives 1.5 KB. Terabytes are the largest unit, so 10^15
// bytes become 1000 TB. An unknown or negative size gives no text at all.
TEST(DownloadFormatting, ByteSizesAreDecimalUpToTerabytes) {
    const QList<std::pair<qint64, QString>> cases{{0, QStringLiteral("0 B")},
                                                  {999, QStringLiteral("999 B")},
                                                  {1000, QStringLiteral("1 KB")},
                                                  {1500, QStringLiteral("1.5 KB")},
                                                  {1250, QStringLiteral("1.25 KB")},
                                                  {4'700'000'000, QStringLiteral("4.7 GB")},
                                                  {1'000'000'000'000'000, QStringLiteral("1000 TB")}};
    for (const auto& [size, text] : cases) EXPECT_EQ(formatByteSize(size), text) << size;
    EXPECT_EQ(formatByteSize(std::nullopt), std::nullopt);
    EXPECT_EQ(formatByteSize(-1), std::nullopt);
}

// The order of the rules decides when an event fits several: stalled comes before error, and error
// before done. Full byte counts give finalising, and partial counts or a progress text give
// downloading. A bare status text gives resolving, except that an entry already finalising stays
// so and does not step back.
TEST(DownloadFormatting, StatusOfAnEventFollowsTheFirstRuleThatApplies) {
    DownloadProgress stalledWithError;
    stalledWithError.stalled = true;
    stalledWithError.error = QStringLiteral("x");
    DownloadProgress errorAndDone;
    errorAndDone.error = QStringLiteral("x");
    errorAndDone.done = true;
    DownloadProgress percent;
    percent.progressText = QStringLiteral("42%");
    DownloadProgress plain;
    plain.statusText = QStringLiteral("pulling manifest");
    const QList<std::tuple<DownloadStatus, DownloadProgress, DownloadStatus>> cases{
        {DownloadStatus::downloading, stalledWithError, DownloadStatus::stalled},
        {DownloadStatus::downloading, errorAndDone, DownloadStatus::failed},
        {DownloadStatus::resolving, doneEvent(), DownloadStatus::completed},
        {DownloadStatus::downloading, bytes(100, 100), DownloadStatus::finalising},
        {DownloadStatus::resolving, bytes(1, 100), DownloadStatus::downloading},
        {DownloadStatus::resolving, percent, DownloadStatus::downloading},
        {DownloadStatus::detached, plain, DownloadStatus::resolving},
        {DownloadStatus::finalising, plain, DownloadStatus::finalising},
    };
    for (const auto& [previous, event, expected] : cases)
        EXPECT_EQ(deriveDownloadStatus(previous, event), expected) << name(previous).toStdString();
}

}  // namespace
}  // namespace tarnwell
