/*
 * Presents the canvas to assistive technology as a widget whose children are buttons, one for each
 * marked node on show. The list of children is worked out from the view's state at each question,
 * so it follows the document without notifications here. The button objects themselves are made
 * when first asked for, registered with QAccessible and kept by node id until the canvas interface
 * goes. The factory at the end ties this to the view's class and has to be installed before Qt can
 * use it.
 */
#include "app/editor/map_canvas_accessibility.h"

#include "app/editor/analysis_mark_frame.h"
#include "app/editor/map_canvas_state.h"
#include "app/editor/map_canvas_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>
#include <QStringList>

namespace tarnwell {

namespace {

// The marked nodes of the shown sheet that are on the canvas, in document order; decided as the
// painter decides, without building the marks' texts. None while the sheet is not drawn.
QStringList markedShownNodeIds(const MapCanvasView& view) {
    QStringList ids;
    if (!view.showsSheet()) return ids;
    const MapCanvasState& state = *view.state();
    for (const MapNode& node : state.sheetNodes())
        if (firstAnalysisMarkKind(node, state.highlights().staleIds().contains(node.id)) && state.shownNode(node.id))
            ids << node.id;
    return ids;
}

// A button that stands for a node id, not for a widget. It stores no marks and asks the view each
// time, so it can outlast the marks, the node and, through the guarded pointer, the view.
class MarkBadgeAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    MarkBadgeAccessible(MapCanvasView* view, QString nodeId) : view_(view), nodeId_(std::move(nodeId)) {}

    // Becomes false when the view is gone or the node has no marks left, and true again if marks
    // return to the same node.
    bool isValid() const override { return view_ && !marks().isEmpty(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.invisible = !isValid();
        return state;
    }
    void setText(QAccessible::Text, const QString&) override {}

    // The name is the explanations joined with ". ", and the description is the tooltip's text.
    // Other kinds of text are empty.
    QString text(QAccessible::Text kind) const override {
        const QList<AnalysisMarkInfo> shown = marks();
        if (kind == QAccessible::Description) return analysisMarksTooltip(shown);
        if (kind != QAccessible::Name) return {};
        QStringList explanations;
        for (const AnalysisMarkInfo& mark : shown) explanations << mark.explanation;
        return explanations.join(QStringLiteral(". "));
    }

    // Goes from the node's box in sheet coordinates to its badge, through the view matrix to
    // widget pixels, rounded outwards, and then to the screen coordinates that accessibility
    // clients expect. Empty when the node is not shown.
    QRect rect() const override {
        if (!view_) return {};
        const auto shown = view_->state()->shownNode(nodeId_);
        if (!shown) return {};
        const QRect local = view_->state()->view().matrix().mapRect(analysisMarkBadgeRect(shown->rect)).toAlignedRect();
        return QRect(view_->mapToGlobal(local.topLeft()), local.size());
    }

    // Assistive technology reaches the press action through this cast. The static_cast matters:
    // the action interface is a second base class at another address, and a void pointer cannot be
    // adjusted later.
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        // Sends the signal the view has for a tapped badge, so MapCanvasArea opens the same panel
        // for both.
        if (action == pressAction() && isValid()) Q_EMIT view_->analysisMarksTapped(nodeId_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QList<AnalysisMarkInfo> marks() const {
        return view_ ? view_->state()->analysisMarksOfNode(nodeId_) : QList<AnalysisMarkInfo>();
    }

    QPointer<MapCanvasView> view_;
    QString nodeId_;
};

class MapCanvasAccessible : public QAccessibleWidget {
public:
    explicit MapCanvasAccessible(MapCanvasView* view) : QAccessibleWidget(view, QAccessible::Canvas) {}
    ~MapCanvasAccessible() override {
        // Registering handed the badges over to QAccessible's cache, so they are removed and
        // deleted there by id.
        for (const QAccessible::Id id : std::as_const(badges_)) QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return int(markedShownNodeIds(*canvas()).size()); }
    // The index counts through the same list as childCount and indexOfChild. It is built anew each
    // time, so an index holds only until the marks or the shown nodes change.
    QAccessibleInterface* child(int index) const override {
        const QStringList ids = markedShownNodeIds(*canvas());
        return index >= 0 && index < ids.size() ? badgeOf(ids[index]) : nullptr;
    }
    // Compares only with badges that already exist; searching creates none.
    int indexOfChild(const QAccessibleInterface* child) const override {
        const QStringList ids = markedShownNodeIds(*canvas());
        for (int i = 0; i < ids.size(); ++i)
            if (badges_.contains(ids[i]) && QAccessible::accessibleInterface(badges_.value(ids[i])) == child) return i;
        return -1;
    }
    // The screen point is mapped into the view, and the view's own hit test decides which badge
    // lies there.
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint local = canvas()->mapFromGlobal(QPoint(x, y));
        const auto nodeId = canvas()->markBadgeAt(QPointF(local));
        return nodeId ? badgeOf(*nodeId) : nullptr;
    }

private:
    // The cast holds because the constructor accepts nothing but a MapCanvasView.
    MapCanvasView* canvas() const { return static_cast<MapCanvasView*>(widget()); }

    // One interface per node for as long as the canvas lives, so a reader keeps its place.
    QAccessibleInterface* badgeOf(const QString& nodeId) const {
        if (const auto found = badges_.constFind(nodeId); found != badges_.constEnd())
            return QAccessible::accessibleInterface(*found);
        auto* badge = new MarkBadgeAccessible(canvas(), nodeId);
        // The id is stored rather than the pointer, since the cache owns the interface from here
        // on.
        badges_.insert(nodeId, QAccessible::registerAccessibleInterface(badge));
        return badge;
    }

    mutable QHash<QString, QAccessible::Id> badges_;
};

}  // namespace

// Qt may ask a factory about objects of other classes; null tells it to look elsewhere.
QAccessibleInterface* mapCanvasAccessibleFactory(const QString& className, QObject* object) {
    if (className != QLatin1String(MapCanvasView::staticMetaObject.className())) return nullptr;
    auto* view = qobject_cast<MapCanvasView*>(object);
    return view ? new MapCanvasAccessible(view) : nullptr;
}

void installMapCanvasAccessibility() {
    // A local static is initialised once, even with several threads, so later calls do not install
    // the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(mapCanvasAccessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

}  // namespace tarnwell
