#pragma once
// What assistive technology finds on the canvas, which paints its nodes rather than holding a widget
// per node: the mark badges of the marked nodes shown, each a button named by its marks'
// explanations that opens them when pressed.

class QAccessibleInterface;
class QObject;
class QString;

namespace tarnwell {

// The factory that gives a MapCanvasView its accessible form; installed once, by the first view.
QAccessibleInterface* mapCanvasAccessibleFactory(const QString& className, QObject* object);
void installMapCanvasAccessibility();

}  // namespace tarnwell
