/*
 * Builds an editor for a private copy of a node's style and puts it in a dialog or bottom sheet,
 * depending on the size of the parent's window. Every choice made in a control passes through
 * change(), which updates style_ and then sends the whole style back to all the controls. The
 * working copy leaves the panel only when Apply is clicked. The panel closes its container through
 * a shared pointer that is filled in after both exist.
 */
#include "app/editor/node_style_panel.h"

#include "app/editor/node_style_controls_widget.h"
#include "app/ui/app_dialog.h"
#include "app/ui/bottom_sheet_widget.h"
#include "app/ui/panel_header_widget.h"
#include "app/ui/panel_size.h"
#include "app/ui/scroll_edge_widget.h"
#include "app/ui/dismissible_dialog.h"

#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

namespace tarnwell {

namespace {

constexpr int kDialogMaxWidth = 480;
// Room kept free around the dialog: 80 px across and 48 px down in total.
const QMargins kDialogInset(40, 24, 40, 24);

}  // namespace

NodeStylePanel::NodeStylePanel(NodeStyle style, bool asDialog, std::function<void(const NodeStyle&)> onApply,
                               std::function<void()> onCancel, QWidget* parent)
    : QWidget(parent), style_(std::move(style)) {
    setObjectName(QStringLiteral("node_style_panel"));
    // Shared by the scroll area and the divider under the header; parented here so that it lives
    // as long as the panel.
    auto* edges = new ScrollEdgesNotifier;
    edges->setParent(this);

    auto* body = new QWidget;
    body_ = body;
    auto* sections = new QVBoxLayout(body);
    sections->setContentsMargins(24, 16, 24, 16);
    sections->setSpacing(0);
    const auto section = [sections](const QString& title, QWidget* controls, bool first = false) {
        if (!first) sections->addSpacing(16);
        sections->addWidget(new PanelSectionLabel(title));
        sections->addWidget(controls);
    };

    // change() refreshes all the controls, so no control may report a choice before border_ has
    // been made.
    shape_ = new ShapePicker(style_.shape, [this](NodeShape shape) { change([shape](NodeStyle& s) { s.shape = shape; }); });
    section(QStringLiteral("Shape"), shape_, true);

    auto* colourTable = new QWidget;
    auto* grid = new QGridLayout(colourTable);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    grid->setColumnStretch(1, 1);
    const std::pair<QString, std::optional<QString> NodeStyle::*> colourFields[] = {
        {QStringLiteral("Background"), &NodeStyle::backgroundColor},
        {QStringLiteral("Text"), &NodeStyle::color},
        {QStringLiteral("Border"), &NodeStyle::borderColor},
    };
    for (const auto& [label, field] : colourFields) {
        auto* caption = new QLabel(label);
        caption->setContentsMargins(0, 4, 16, 4);
        // The colour can be captured by reference because change() runs the edit before it
        // returns; the member pointer is copied, since the row outlives the loop.
        auto* row = new ColorSettingRow(label, style_.*field, [this, member = field](std::optional<QString> colour) {
            change([member, &colour](NodeStyle& s) { s.*member = colour; });
        });
        // An empty grid already counts one row, so the captions land in rows 1 to 3; row 0 stays
        // empty and, with no spacing, takes no height.
        const int at = grid->rowCount();
        grid->addWidget(caption, at, 0);
        grid->addWidget(row, at, 1);
        colours_.append({row, field});
    }
    section(QStringLiteral("Colors"), colourTable);

    font_ = new FontStyleRow(style_.bold, style_.italic, style_.fontSize,
                             {[this](bool on) { change([on](NodeStyle& s) { s.bold = on; }); },
                              [this](bool on) { change([on](NodeStyle& s) { s.italic = on; }); },
                              [this](double size) { change([size](NodeStyle& s) { s.fontSize = size; }); }});
    section(QStringLiteral("Font"), font_);

    border_ = new BorderStyleRow(
        style_.borderDash, style_.borderWidth,
        [this](DashPattern dash) { change([dash](NodeStyle& s) { s.borderDash = dash; }); },
        [this](double width) { change([width](NodeStyle& s) { s.borderWidth = width; }); });
    section(QStringLiteral("Border"), border_);
    sections->addStretch(1);

    auto* scroll = panelScrollArea(body, edges);
    scroll->setObjectName(QStringLiteral("node_style_body"));

    auto* cancel = textButton(QStringLiteral("Cancel"), QStringLiteral("style_panel_cancel"));
    auto* apply = new QPushButton(QStringLiteral("Apply"));
    apply->setObjectName(QStringLiteral("style_panel_apply"));
    apply->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, [onCancel] { onCancel(); });
    connect(apply, &QPushButton::clicked, this, [this, onApply = std::move(onApply)] { onApply(style_); });

    scroll_ = scroll;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new PanelHeader(new QLabel(QStringLiteral("Node style")), nullptr, {}, asDialog, onCancel));
    column->addWidget(new ScrollEdgeDivider(edges));
    column->addWidget(scroll, 1);
    column->addWidget(new DialogActions({cancel, apply}));
}

// Everything outside the viewport keeps its height and only the body's is replaced: a 600 px panel
// with a 450 px viewport and a body needing 380 gives 530. The body's layout must have
// height-for-width, else Qt answers -1.
int NodeStylePanel::naturalHeight() const {
    const QWidget* viewport = scroll_->viewport();
    return height() - viewport->height() + body_->heightForWidth(viewport->width());
}

void NodeStylePanel::change(const std::function<void(NodeStyle&)>& edit) {
    NodeStyle next = style_;
    edit(next);
    style_ = std::move(next);
    showStyle();
}

// Runs inside the callback of the control just used, so the setters must not report what they are
// given as a new choice: that would re-enter change().
void NodeStylePanel::showStyle() {
    shape_->setShape(style_.shape);
    for (const auto& [row, field] : colours_) row->setColour(style_.*field);
    font_->setValues(style_.bold, style_.italic, style_.fontSize);
    border_->setValues(style_.borderDash, style_.borderWidth);
}

void showNodeStylePanel(QWidget* parent, NodeStyle style, std::function<void(NodeStyle)> onApply) {
    const QSize window = parent->window()->size();
    const bool asDialog = showsPanelsAsDialogs(window);
    // The callbacks are needed before the dialog exists, so they share this slot. It does not own
    // the dialog and turns null once the dialog is destroyed.
    auto frame = std::make_shared<QPointer<QDialog>>();
    auto* panel = new NodeStylePanel(
        std::move(style), asDialog,
        [frame, onApply = std::move(onApply)](const NodeStyle& edited) {
            // Copied before closing, because `edited` refers to the panel's own style and the
            // panel goes away with the dialog.
            NodeStyle result = edited;
            if (*frame) (*frame)->accept();
            onApply(std::move(result));
        },
        [frame] {
            if (*frame) (*frame)->reject();
        });
    QDialog* dialog = nullptr;
    if (asDialog) {
        dialog = new FramedDialog(parent);
        dialog->setObjectName(QStringLiteral("node_style_dialog"));
        auto* layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(panel);
        // A 600 × 500 window leaves 520 × 452, so the width is then capped at 480.
        const QSize room = window.shrunkBy(kDialogInset);
        const int maxWidth = std::min(kDialogMaxWidth, room.width());
        const int maxHeight = std::min(static_cast<int>(std::floor(sidePanelMaxHeight(window))), room.height());
        dialog->setMaximumSize(maxWidth, maxHeight);
        // Laid out at the largest size first, then no taller than the controls need; measured again once
        // shown, since the app's fonts and margins apply only then.
        const auto fitToControls = [dialog, panel, layout, maxWidth, maxHeight] {
            dialog->resize(maxWidth, maxHeight);
            // Passes the new size on to the panel at once; naturalHeight() would otherwise measure
            // at the old width.
            layout->activate();
            // Height the dialog adds around the panel. With 0 here and a limit of 452, controls
            // needing 380 give 380, and controls needing 700 give 452 and scroll.
            const int frame = dialog->height() - panel->height();
            dialog->resize(maxWidth, std::min(maxHeight, frame + panel->naturalHeight()));
        };
        fitToControls();
        // With the dialog as context, the call is dropped if the dialog is destroyed first.
        QTimer::singleShot(0, dialog, fitToControls);
    } else {
        dialog = new BottomSheet(panel, parent);
    }
    *frame = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Comes after the slot is filled, as Apply and Cancel close the dialog only through it.
    openBlockingDialog(dialog);
}

}  // namespace tarnwell
