#pragma once
// A map in the fixture's database, the application's scope over it, and canvas timers that tests
// fire by hand.

#include "app/db/map_document_provider.h"
#include "app/editor/map_canvas_state.h"
#include "app/editor/undo_history.h"
#include "app/storage/master_key.h"
#include "bridge/channel_names.h"
#include "../db/db_test_support.h"
#include "../db/map_fixture.h"
#include "tests/support/fake_channels.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <algorithm>
#include <vector>

namespace tarnwell::test {

// Timers that run only when the test moves the clock; time starts at 0 ms.
class ManualTimers {
public:
    class Timer final : public CanvasTimer {
    public:
        explicit Timer(ManualTimers* owner) : owner_(owner) { owner_->timers_.push_back(this); }
        ~Timer() override { std::erase(owner_->timers_, this); }
        void start(int milliseconds, std::function<void()> fire) override {
            due_ = owner_->now_ + milliseconds;
            fire_ = std::move(fire);
            active_ = true;
        }
        void stop() override { active_ = false; }
        bool isActive() const override { return active_; }

    private:
        friend class ManualTimers;
        ManualTimers* owner_;
        double due_ = 0;
        bool active_ = false;
        std::function<void()> fire_;
    };

    CanvasTiming timing() {
        return {[this] { return std::make_unique<Timer>(this); }, [this] { return now_; }};
    }
    // Moves the clock and fires every timer that falls due, in order of due time.
    void advance(double milliseconds) {
        const double until = now_ + milliseconds;
        for (;;) {
            Timer* next = nullptr;
            for (Timer* timer : timers_)
                if (timer->active_ && timer->due_ <= until && (!next || timer->due_ < next->due_)) next = timer;
            if (!next) break;
            now_ = std::max(now_, next->due_);
            next->active_ = false;
            auto fire = next->fire_;
            fire();
        }
        now_ = until;
    }
    // Runs the steps queued for after the frame.
    void frame() { advance(0); }
    bool anyDueWithin(double milliseconds) const {
        return std::any_of(timers_.cbegin(), timers_.cend(),
                           [&](const Timer* t) { return t->active_ && t->due_ <= now_ + milliseconds; });
    }

private:
    std::vector<Timer*> timers_;
    double now_ = 0;
};

// The application's scope over the fixture's database, unlocked, with map m1 and its sheet s1
// whose root is "root".
class OpenedMapFixture : public MapFixture {
protected:
    void SetUp() override {
        channels.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kPreferences),
                                             [this](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                                 reply(bridge::MethodResult::success(directory_.path()));
                                             });
        setSessionMasterKey(makeKey());
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"), QStringLiteral("root"));
        addNode(QStringLiteral("root"), QStringLiteral("m1"));
    }
    void TearDown() override { clearSessionMasterKey(); }

    ScopedChannels channels;
    ProviderScope scope;
};

// Map m1 with sheet s1: root → a (→ a1, a2), b, c; no stored positions.
class CanvasFixture : public OpenedMapFixture {
protected:
    void SetUp() override {
        OpenedMapFixture::SetUp();
        for (const char* id : {"a", "b", "c"}) addNode(QString::fromLatin1(id), QStringLiteral("m1"), QStringLiteral("root"));
        addNode(QStringLiteral("a1"), QStringLiteral("m1"), QStringLiteral("a"));
        addNode(QStringLiteral("a2"), QStringLiteral("m1"), QStringLiteral("a"));
    }

    MapDocument loadDocument() { return runTask(scope.read(mapDocumentProvider(QStringLiteral("m1")))->document()); }

    // Processes events until the condition holds (10 s at most).
    template <class Condition>
    bool waitUntil(Condition condition) {
        QDeadlineTimer deadline(10'000);
        while (!condition() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return condition();
    }
    // Until the commands being planned are pushed, the map's queued writes have ended and everything
    // after them has run.
    void settle() {
        auto history = scope.read(undoHistoryFor(QStringLiteral("m1")));
        ASSERT_TRUE(waitUntil([&] { return !history->turnsWaiting() && history->dbWorkQueue()->isIdle(); }));
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
    // Lets the queued writes, the reload and the canvas's frame steps run until the condition holds.
    template <class Condition>
    bool reloadedUntil(Condition condition) {
        settle();
        return waitUntil([&] {
            timers.frame();
            return condition();
        });
    }

    ManualTimers timers;
};

}  // namespace tarnwell::test
