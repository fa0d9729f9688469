#pragma once
// Whether a scroll view is at its start and at its end, and the small notifiers that screens use
// to pass such values around.

#include <QObject>
#include <QString>

#include <optional>

namespace tarnwell {

struct ScrollEdges {
    bool atStart = true;
    bool atEnd = true;

    bool operator==(const ScrollEdges&) const = default;
    QString toString() const;
};

// The edges of a vertical scroll position; within half a pixel of an end counts as at it.
ScrollEdges scrollEdgesAt(double position, double minimum, double maximum);

// Holds the edges; says so only when they change, and ignores values once disposed.
class ScrollEdgesNotifier : public QObject {
    Q_OBJECT
public:
    const ScrollEdges& value() const { return value_; }
    void set(ScrollEdges edges);
    void dispose() { disposed_ = true; }
    bool disposed() const { return disposed_; }

Q_SIGNALS:
    void changed(tarnwell::ScrollEdges edges);

private:
    ScrollEdges value_;
    bool disposed_ = false;
};

// A number whose updates wait until the current event has been handled (so a layout pass that
// reports a height does not trigger another layout inside itself).
class DeferredDoubleNotifier : public QObject {
    Q_OBJECT
public:
    explicit DeferredDoubleNotifier(double initial) : value_(initial) {}
    double value() const { return value_; }
    // Nothing when x is the value it will hold; several calls in one event apply only the last.
    void setDeferred(double x);
    void dispose() { disposed_ = true; }

Q_SIGNALS:
    void changed(double value);

private:
    double value_;
    std::optional<double> pending_;
    bool disposed_ = false;
};

}  // namespace tarnwell
