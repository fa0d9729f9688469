/*
 * Tests two parts of quitting: the order and failure handling of runExitSequence, and the requests
 * unloadActiveLocalModel sends to free local models. The sequence tests pass in steps that append
 * to a trace, then compare it with the phases read back from the captured log. The unload tests
 * talk to a local HTTP server that keeps each request body, and take their time limits from timers
 * fired by hand, so no test waits out a real limit.
 */
#include "app/shell/exit_sequence.h"
#include "tests/support/local_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_timers.h"
#include "tests/support/run_task.h"

#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::runTask;

QStringList exitPhasesIn(const QStringList& lines) {
    QStringList phases;
    for (const QString& line : lines) {
        if (!line.contains(QStringLiteral("[exit] phase done"))) continue;
        // Takes the word after "phase=": a line holding "phase=painted took=" gives "painted". The
        // earlier "phase done" does not match because it has no equals sign.
        phases << line.section(QStringLiteral("phase="), 1).section(QLatin1Char(' '), 0, 0);
        EXPECT_TRUE(line.contains(QStringLiteral(" took="))) << line.toStdString();
    }
    return phases;
}

// Steps that note what ran; any of them may fail.
struct RecordedSteps {
    QStringList trace;
    QStringList failing;
    bool quit = false;

    // The returned callbacks point back at this object, so it must outlive the exit sequence that
    // runs them.
    ExitSteps steps() {
        ExitSteps steps;
        steps.reportPhase = [this](QString phase) {
            trace << QStringLiteral("phase ") + phase;
            return reportExitPhase(phase, 0ms);
        };
        const auto step = [this](const char* name) {
            // Hands the name to run() by value, so the coroutine owns its copy and does not depend
            // on this lambda staying alive.
            return [this, name]() -> QCoro::Task<> { return run(QString::fromLatin1(name)); };
        };
        steps.waitForPaint = step("paint");
        steps.unloadModel = step("unload");
        steps.hideWindow = step("hide");
        steps.destroyWindow = step("destroy");
        // Kept out of the trace, so "destroy" remains the last entry even when quitting follows
        // it.
        steps.quit = [this] { quit = true; };
        return steps;
    }

private:
    QCoro::Task<> run(QString name) {
        // Noted before the failure is thrown, so a step that fails still shows in the trace.
        trace << name;
        if (failing.contains(name)) throw std::runtime_error("step failed");
        co_return;
    }
};

TEST(ExitSequence, ReportsItsPhasesInOrderBetweenTheSteps) {
    RecordedSteps recorded;
    LogCapture log;
    runTask(runExitSequence(recorded.steps()));
    // A phase is reported after the step it names, and nothing is reported after "destroy".
    EXPECT_EQ(recorded.trace, (QStringList{"phase closing", "paint", "phase painted", "unload", "phase unloaded", "hide",
                                           "phase hidden", "destroy"}));
    EXPECT_EQ(exitPhasesIn(log.lines()), (QStringList{"closing", "painted", "unloaded", "hidden"}));
    EXPECT_FALSE(recorded.quit);
}

// A failed unload or hide must not stop the later steps or their phase reports; only a failed
// destroy needs the explicit quit. With both "unload" and "hide" failing, the run still ends at
// "destroy" with all four phases logged and no quit.
TEST(ExitSequence, FailedStepsNeverKeepTheProgramRunning) {
    const struct Case {
        QStringList failing;
        bool quits;
    } cases[] = {{{"unload"}, false}, {{"hide"}, false}, {{"unload", "hide"}, false}, {{"destroy"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing.join(',').toStdString());
        RecordedSteps recorded;
        recorded.failing = c.failing;
        LogCapture log;
        runTask(runExitSequence(recorded.steps()));
        EXPECT_EQ(recorded.trace.last(), QStringLiteral("destroy"));
        EXPECT_EQ(exitPhasesIn(log.lines()), (QStringList{"closing", "painted", "unloaded", "hidden"}));
        // A window that stays hidden after a failed destroy would leave an invisible process behind.
        EXPECT_EQ(recorded.quit, c.quits);
        EXPECT_EQ(log.linesWith(QStringLiteral("[exit] the window could not be destroyed; quitting")).size(), c.quits ? 1 : 0);
    }
}

// An Ollama stand-in on 127.0.0.1 that answers evictions at once, or holds every request until the
// test lets it go.
class FakeOllama {
public:
    explicit FakeOllama(bool answers) : answers_(answers) {
        server_.server().Post("/api/generate", [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock lock(mutex_);
            // Recorded before the wait, so arrived() also counts requests that are still held.
            bodies_.push_back(request.body);
            // Returns at once when answers_ is true. Otherwise the wait gives up the mutex, which
            // lets bodies() and release() take it while a request is held.
            released_.wait(lock, [this] { return answers_ || release_; });
            response.set_content(R"({"done":true})", "application/json");
        });
        server_.start();
    }
    ~FakeOllama() {
        // Must come before stop(): a held handler would otherwise go on waiting for a release that
        // never comes.
        release();
        server_.stop();
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
    }
    // Ends in /v1 although the only route is /api/generate at the server's root, so the unload
    // code has to drop that suffix to be answered.
    QString baseUrl() const { return server_.baseUrl() + QStringLiteral("/v1"); }
    std::vector<std::string> bodies() const {
        // Handlers append on the server's threads, so the list is copied under the lock.
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    size_t arrived() const { return bodies().size(); }

private:
    const bool answers_;
    test::LocalHttpServer server_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    std::vector<std::string> bodies_;
};

// Compared as exact text, so field order and spacing matter. The model name is inserted without
// JSON escaping and must not contain quotes or backslashes.
std::string evictionBody(const char* model) {
    return std::string(R"({"model":")") + model + R"(","prompt":"","keep_alive":0,"stream":false})";
}

// Not a capturing lambda: its captures would be gone when the task resumes.
QCoro::Task<> markDone(QCoro::Task<> task, bool* done) {
    // If the task throws, the flag stays false.
    co_await std::move(task);
    *done = true;
}

AiSettings configured(const char* provider, const char* model, const QString& baseUrl) {
    AiSettings settings = AiSettings::defaults();
    settings.providerId = QString::fromUtf8(provider);
    settings.model = QString::fromUtf8(model);
    settings.baseUrl = baseUrl;
    return settings;
}

TEST(ExitUnload, AsksForTheRecordedModelAndThenTheConfiguredOneUnlessItIsTheSame) {
    const struct Case {
        const char* name;
        const char* provider;
        const char* model;
        const char* recordedModel;  // null: nothing recorded
        std::vector<const char*> evicted;
    } cases[] = {
        {"cloud provider, nothing recorded", "anthropic", "claude-sonnet", nullptr, {}},
        {"recorded is configured", "ollama", " qwen2.5:7b ", "qwen2.5:7b", {"qwen2.5:7b"}},
        {"recorded differs", "ollama", "llama3", "qwen2.5:7b", {"qwen2.5:7b", "llama3"}},
        {"recorded, cloud configured", "openai", "gpt", "qwen2.5:7b", {"qwen2.5:7b"}},
        {"nothing recorded, local configured", "ollama", "llama3", nullptr, {"llama3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOllama runtime(true);
        test::ManualTimers timers;
        RuntimeContext runtimes;
        runtimes.timer = timers.timer();
        std::optional<LocalModelRef> recorded;
        if (c.recordedModel) recorded = LocalModelRef{"ollama", runtime.baseUrl(), c.recordedModel};
        LogCapture log;
        runTask(unloadActiveLocalModel(configured(c.provider, c.model, runtime.baseUrl()), recorded, runtimes));
        std::vector<std::string> expected;
        for (const char* model : c.evicted) expected.push_back(evictionBody(model));
        // Order counts: with qwen2.5:7b recorded and llama3 configured, the recorded model goes
        // first. The configured name " qwen2.5:7b " matches the recorded one despite its spaces,
        // so a single request is expected.
        EXPECT_EQ(runtime.bodies(), expected);
        EXPECT_TRUE(log.linesWith(QStringLiteral("[exit] unload did not complete")).isEmpty());
    }
}

TEST(ExitUnload, ARuntimeThatNeverAnswersHoldsEachRequestForItsThreeSecondsAtMost) {
    FakeOllama runtime(false);
    test::ManualTimers timers;
    RuntimeContext runtimes;
    runtimes.timer = timers.timer();
    LogCapture log;
    bool done = false;
    auto exit = markDone(unloadActiveLocalModel(configured("ollama", "llama3", runtime.baseUrl()),
                                                LocalModelRef{"ollama", runtime.baseUrl(), "qwen2.5:7b"}, runtimes),
                         &done);

    for (size_t request = 1; request <= 2; ++request) {
        // Requests go one after the other: the second arrives only once the first one's limit has
        // fired, so the count is exactly 1, then 2.
        ASSERT_TRUE(QTest::qWaitFor([&] { return runtime.arrived() == request; }, 5000)) << request;
        EXPECT_FALSE(done);
        EXPECT_EQ(timers.fire(kExitUnloadLimit), 1) << "one limit per request";
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 2000));
    // Gives a stray third request or second warning time to show up before the counts are checked.
    QTest::qWait(50);
    EXPECT_EQ(runtime.bodies(), (std::vector<std::string>{evictionBody("qwen2.5:7b"), evictionBody("llama3")}));
    const QStringList warned = log.linesWith(QStringLiteral("[exit] unload did not complete"));
    ASSERT_EQ(warned.size(), 1) << "only the first request's time-out is logged";
    EXPECT_TRUE(warned[0].contains(QStringLiteral("model=qwen2.5:7b err=TimeoutException"))) << warned[0].toStdString();

    // The abandoned requests still end quietly once the runtime answers.
    runtime.release();
    EXPECT_TRUE(QTest::qWaitFor([&] { return log.linesWith(QStringLiteral("[unload] freed")).size() == 2; }, 5000));
}

}  // namespace
}  // namespace tarnwell
