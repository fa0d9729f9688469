/*
 * Works out whether a scroll position touches its ends, and holds values that signal only real
 * changes. One notifier emits at once, the other on the next pass of the event loop.
 */
#include "app/ui/scroll_edges.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace tarnwell {

namespace {
constexpr double kEdgeTolerance = 0.5;
}

QString ScrollEdges::toString() const {
    const auto text = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    return QStringLiteral("ScrollEdges(atStart: ") + text(atStart) + QStringLiteral(", atEnd: ") + text(atEnd) +
           QLatin1Char(')');
}

// Positions past an end count as at it, as do those within half a unit: 99.6 in 0 to 100 is at the
// end. An empty range is at both.
ScrollEdges scrollEdgesAt(double position, double minimum, double maximum) {
    return {std::max(0.0, position - minimum) <= kEdgeTolerance, std::max(0.0, maximum - position) <= kEdgeTolerance};
}

void ScrollEdgesNotifier::set(ScrollEdges edges) {
    if (disposed_ || edges == value_) return;
    value_ = edges;
    Q_EMIT changed(value_);
}

void DeferredDoubleNotifier::setDeferred(double x) {
    // Compares with the value still waiting, if there is one: from 5, asking for 0 and then 5
    // leaves 5 pending, and the single timer emits nothing.
    if (x == pending_.value_or(value_)) return;
    const bool scheduled = pending_.has_value();
    pending_ = x;
    if (scheduled) return;
    // The last value asked for wins: a reset followed by the old value again must not end on the reset.
    QTimer::singleShot(0, this, [this] {
        const double next = *pending_;
        // Cleared before the signal, so a slot that calls setDeferred again schedules a new timer.
        pending_.reset();
        if (disposed_ || next == value_) return;
        value_ = next;
        Q_EMIT changed(value_);
    });
}

}  // namespace tarnwell
