/*
 * Connects a scroll bar to a divider through a shared notifier. The reporter turns each value or
 * range change into edges and sets them on the notifier, whose changed signal starts the divider's
 * fade. A separate helper animates a scroll bar to a given value.
 */
#include "app/ui/scroll_edge_widget.h"

#include <QAbstractScrollArea>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

namespace tarnwell {

// Being a child of the scroll area, the reporter cannot outlive it, so a raw pointer to it is
// enough; the notifier may go first, hence the QPointer and the null checks.
ScrollEdgesReporter::ScrollEdgesReporter(ScrollEdgesNotifier* notifier, QAbstractScrollArea* scrollArea)
    : QObject(scrollArea), notifier_(notifier), scrollArea_(scrollArea) {
    QScrollBar* bar = scrollArea->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, &ScrollEdgesReporter::report);
    connect(bar, &QScrollBar::rangeChanged, this, &ScrollEdgesReporter::report);
    // After the first frame the content is at its start and end until it reports otherwise.
    QTimer::singleShot(0, this, [this] {
        if (notifier_) notifier_->set({true, true});
        report();
    });
}

void ScrollEdgesReporter::report() {
    if (!notifier_) return;
    const QScrollBar* bar = scrollArea_->verticalScrollBar();
    notifier_->set(scrollEdgesAt(bar->value(), bar->minimum(), bar->maximum()));
}

QScrollArea* panelScrollArea(QWidget* body, ScrollEdgesNotifier* notifier) {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // The body follows the viewport's width, which matters because the horizontal bar is off.
    // setWidget also hands the body's ownership to the scroll area.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(body);
    new ScrollEdgesReporter(notifier, scroll);
    return scroll;
}

// The notifier must not be null: its current value sets the first opacity, without a fade. fade_
// is built on effect_, so effect_ has to stay declared before it.
ScrollEdgeDivider::ScrollEdgeDivider(ScrollEdgesNotifier* notifier, QWidget* parent)
    : QFrame(parent), effect_(new QGraphicsOpacityEffect(this)), fade_(new QPropertyAnimation(effect_, "opacity", this)) {
    setObjectName(QStringLiteral("scroll_edge_divider"));
    setFrameShape(QFrame::HLine);
    setFrameShadow(QFrame::Plain);
    setFixedHeight(1);
    effect_->setOpacity(notifier->value().atStart ? 0.0 : 1.0);
    setGraphicsEffect(effect_);
    fade_->setDuration(120);
    connect(notifier, &ScrollEdgesNotifier::changed, this, [this](ScrollEdges edges) {
        // Each fade starts from the opacity reached so far, so a change of direction halfway, say
        // at 0.4, does not jump.
        fade_->stop();
        fade_->setStartValue(effect_->opacity());
        fade_->setEndValue(edges.atStart ? 0.0 : 1.0);
        fade_->start();
    });
}

double ScrollEdgeDivider::opacity() const { return effect_->opacity(); }

QPropertyAnimation* animateScrollBar(QScrollBar* bar, int value, int milliseconds, QObject* owner) {
    auto* animation = new QPropertyAnimation(bar, "value", owner);
    animation->setDuration(milliseconds);
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    animation->setEasingCurve(curve);
    animation->setStartValue(bar->value());
    animation->setEndValue(value);
    // The returned pointer dangles once the animation stops, so a caller that keeps it needs a
    // QPointer.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    return animation;
}

}  // namespace tarnwell
