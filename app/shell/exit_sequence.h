#pragma once
// Closing the program: a closing card, the local model let go, the window hidden and destroyed.
// Bounded: nothing in it keeps the window from closing.

#include "app/runtimes/model_unload.h"
#include "app/settings/ai_settings.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace tarnwell {

inline constexpr std::chrono::seconds kExitUnloadLimit{3};

struct ExitSteps {
    // Logs the phase's end and flushes the log.
    std::function<QCoro::Task<>(QString phase)> reportPhase;
    // Shows the closing card and waits until it is on screen.
    std::function<QCoro::Task<>()> waitForPaint;
    std::function<QCoro::Task<>()> unloadModel;
    std::function<QCoro::Task<>()> hideWindow;
    std::function<QCoro::Task<>()> destroyWindow;
    // Ends the program when the window could not be destroyed.
    std::function<void()> quit;
};

// Phases closing, painted, unloaded and hidden, then the window is destroyed. A failed unload or
// hide is passed over; a failed destroy is logged and the program quits anyway, so no hidden
// process stays behind.
QCoro::Task<> runExitSequence(ExitSteps steps);

// "[exit] phase done" with the phase and the time since the start, then a flush of the log.
QCoro::Task<> reportExitPhase(QString phase, std::chrono::milliseconds took);

// At most two unload requests, each abandoned after 3 s: the model recorded as loaded last (not
// chasing other runtimes), then the configured local model unless it is the same one.
QCoro::Task<> unloadActiveLocalModel(AiSettings settings, std::optional<LocalModelRef> recorded,
                                     RuntimeContext runtimes);

}  // namespace tarnwell
