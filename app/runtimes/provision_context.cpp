/*
 * Gives a set-up run its cancel checks, its undo step and the sentence that reports both. The
 * run's context is the shared state: installers test its token between steps and wrap their waits
 * with orCanceled. The labels runLeftoverCleanups returns and the notes in the context fit the two
 * parameters of cancelSummary.
 */
#include "app/runtimes/provision_context.h"

#include "app/core/errors.h"
#include "app/logging/logger.h"

namespace tarnwell {

void throwIfCanceled(const ProvisionContext& context, const QString& what) {
    if (context.cancel.isCanceled()) throw Canceled(what);
}

namespace {

QCoro::Task<int> timerAsTask(Timer timer, std::chrono::milliseconds duration) {
    co_await timer(duration);
    co_return 0;
}

}  // namespace

Timer orCanceled(Timer timer, CancelToken token) {
    // A wait cut short looks like one that ran its full time, so the caller has to test the token
    // afterwards.
    return [timer = std::move(timer), token](std::chrono::milliseconds duration) -> QCoro::Task<> {
        auto waiting = unlessCanceled(timerAsTask(timer, duration), token);
        co_await std::move(waiting);
    };
}

QCoro::Task<QStringList> runLeftoverCleanups(ProvisionContext& context) {
    if (context.cleaned) co_return QStringList();
    // Set before the first await, so a second call made while a cleanup is suspended gets an empty
    // list instead of undoing things twice.
    context.cleaned = true;
    const QList<Leftover> leftovers = std::exchange(context.leftovers, {});
    QStringList removed;
    for (auto it = leftovers.crbegin(); it != leftovers.crend(); ++it) {
        // A cleanup that throws is logged and its label left out, and the older leftovers still
        // get their turn.
        try {
            auto cleaning = it->cleanup();
            co_await std::move(cleaning);
            removed << it->label;
        } catch (...) {
            logWarn(QStringLiteral("[cancel] could not clear a leftover"),
                    {TextLogField(QStringLiteral("what"), it->label),
                     ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
    co_return removed;
}

QString cancelSummary(const QStringList& removed, const QStringList& notes) {
    std::optional<QString> removedText;
    if (removed.size() == 1) {
        removedText = QStringLiteral("Removed ") + removed.front() + QStringLiteral(".");
    } else if (removed.size() > 1) {
        // Labels a, b and c become "Removed a, b and c."
        removedText = QStringLiteral("Removed ") + removed.mid(0, removed.size() - 1).join(QStringLiteral(", ")) +
                      QStringLiteral(" and ") + removed.back() + QStringLiteral(".");
    }
    const QString canceled = QStringLiteral("Canceled. ");
    // Any note rules out the closing "Nothing was left behind", which a note may contradict.
    if (!notes.isEmpty()) {
        const QString notesText = notes.join(QLatin1Char(' '));
        return removedText ? QString(canceled + *removedText + QLatin1Char(' ') + notesText) : QString(canceled + notesText);
    }
    return removedText ? QString(canceled + *removedText) : QStringLiteral("Canceled. Nothing was left behind.");
}

}  // namespace tarnwell
