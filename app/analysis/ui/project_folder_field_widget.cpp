/*
 * Shows the state object's folder, button and problem, and redraws them all in refresh whenever
 * that object reports a change. A click only starts the picker; its outcome comes back through the
 * same signal. arrange places the existing widgets beside or below each other, and a resize runs
 * both methods.
 */
#include "app/analysis/ui/project_folder_field_widget.h"

#include "app/analysis/project/evidence_files.h"
#include "app/analysis/ui/path_fitting.h"
#include "app/core/async.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/themed_icon.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

namespace tarnwell {

ProjectFolderFieldWidget::ProjectFolderFieldWidget(ProjectFolderFieldState* state, QString home, QWidget* parent)
    : QWidget(parent), state_(state), home_(std::move(home)) {
    auto* column = new QVBoxLayout(this);
    column->addWidget(new QLabel(QStringLiteral("Project folder"), this));
    icon_ = new QLabel(this);
    path_ = new QLabel(this);
    path_->setObjectName(QStringLiteral("ca_field_folder_path"));
    path_->setTextFormat(Qt::PlainText);
    // The label's text must not ask for width: otherwise a long path would widen the field instead
    // of being shortened to the room there is.
    path_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    button_ = new QPushButton(this);
    button_->setObjectName(QStringLiteral("ca_btn_pick_folder"));
    connect(button_, &QPushButton::clicked, this, [this] { detach(state_->pickFolder()); });
    line_ = new QBoxLayout(QBoxLayout::LeftToRight);
    column->addLayout(line_);
    problem_ = new QLabel(this);
    problem_->setObjectName(QStringLiteral("ca_folder_problem"));
    problem_->setWordWrap(true);
    QPalette palette = problem_->palette();
    palette.setColor(QPalette::WindowText, errorColour(this->palette()));
    problem_->setPalette(palette);
    column->addWidget(problem_);
    connect(state_, &ProjectFolderFieldState::changed, this, &ProjectFolderFieldWidget::refresh);
    // Puts the icon, path and button into the still empty line before the first refresh fills
    // them.
    arrange();
    refresh();
}

void ProjectFolderFieldWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange();
    refresh();
}

void ProjectFolderFieldWidget::arrange() {
    const bool narrow = width() < kNarrowActionsWidth;
    // Rebuilds only when the width crosses the limit. The count test lets the first call through,
    // when narrow_ may already match but the line is still empty.
    if (narrow == narrow_ && line_->count() > 0) return;
    narrow_ = narrow;
    // Taking an item out hands it to this code, so it is deleted here. Deleting a layout item
    // leaves its widget alive, and the icon, path and button remain children of this widget, ready
    // to be placed again. The nested path row is emptied before it is deleted itself.
    while (line_->count() > 0) {
        QLayoutItem* item = line_->takeAt(0);
        if (item->layout()) {
            while (item->layout()->count() > 0) delete item->layout()->takeAt(0);
        }
        delete item;
    }
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(icon_);
    pathRow->addWidget(path_, 1);
    line_->setDirection(narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    line_->addLayout(pathRow, 1);
    line_->addWidget(button_, 0, narrow ? Qt::AlignLeft : Qt::Alignment());
}

void ProjectFolderFieldWidget::refresh() {
    const std::optional<QString>& folder = state_->folder;
    setIconPixmap(icon_, folder ? QStringLiteral("folder") : QStringLiteral("folder_open"), 18);
    icon_->setEnabled(!state_->problem);
    if (folder) {
        const QString withHome = shortenPath(*folder, home_, 1'048'576);
        // Before the first layout the label may have no real width; a huge one then keeps the path
        // unshortened. 1e9 still fits the int that the elision below takes.
        const qreal room = path_->width() > 1 ? path_->width() : 1e9;
        path_->setText(path_->fontMetrics().elidedText(fitPathToWidth(*folder, home_, path_->font(), layoutDirection(), room),
                                                       Qt::ElideRight, int(room)));
        // The label may show a shortened path, so the tooltip and the accessible name carry the
        // long form.
        path_->setToolTip(withHome);
        path_->setAccessibleName(QStringLiteral("Project folder") + QStringLiteral(": ") + withHome);
    } else {
        path_->setText(QStringLiteral("No folder chosen"));
        path_->setToolTip(QString());
        path_->setAccessibleName(QStringLiteral("Project folder") + QStringLiteral(": ") + path_->text());
    }
    button_->setText(folder ? QStringLiteral("Change") : QStringLiteral("Choose folder…"));
    // Stays disabled while the folder dialog is open, so a second click can't start another pick.
    button_->setEnabled(!state_->picking);
    // A problem with the folder goes before a failed picker, as there is room for one message
    // only.
    std::optional<RepoFolderProblem> shown = state_->problem;
    if (!shown && state_->pickerFailed) shown = RepoFolderProblem::pickerFailed;
    problem_->setText(shown ? repoFolderProblemText(*shown) : QString());
    problem_->setVisible(shown.has_value());
}

}  // namespace tarnwell
