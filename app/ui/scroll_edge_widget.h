#pragma once
// Scroll edges of a scroll view reported into a notifier, and the divider that shows once a
// panel's content has been scrolled.

#include "app/ui/scroll_edges.h"

#include <QFrame>
#include <QPointer>

class QAbstractScrollArea;
class QScrollArea;
class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QScrollBar;

namespace tarnwell {

// Reports the vertical edges of the scroll area; only its own scroll bar counts, not those of
// views nested in it.
class ScrollEdgesReporter : public QObject {
    Q_OBJECT
public:
    ScrollEdgesReporter(ScrollEdgesNotifier* notifier, QAbstractScrollArea* scrollArea);

private:
    void report();
    QPointer<ScrollEdgesNotifier> notifier_;
    QAbstractScrollArea* scrollArea_;
};

// The scrolling body of a dialog or panel: frameless, vertical only, its edges reported.
QScrollArea* panelScrollArea(QWidget* body, ScrollEdgesNotifier* notifier);

// Moves the bar from where it is to `value` over `milliseconds` on the ease-out curve
// (0, 0, 0.58, 1); the animation belongs to `owner` and deletes itself when it stops.
QPropertyAnimation* animateScrollBar(QScrollBar* bar, int value, int milliseconds, QObject* owner);

// A 1 px line, visible while the content is not at its start (fading over 120 ms).
class ScrollEdgeDivider : public QFrame {
    Q_OBJECT
public:
    explicit ScrollEdgeDivider(ScrollEdgesNotifier* notifier, QWidget* parent = nullptr);
    double opacity() const;

private:
    QGraphicsOpacityEffect* effect_;
    QPropertyAnimation* fade_;
};

}  // namespace tarnwell
