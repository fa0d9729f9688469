/*
 * Builds the bar from two rows and keeps it in step with the state it is given. User input leaves
 * through the callbacks in actions_, and what they change comes back through showState, which sets
 * every control afresh. The second row, with progress and status, appears when there is something
 * to report. Escape is caught by an event filter on the field, before the field itself handles it.
 */
#include "app/search/node_search_bar_widget.h"

#include "app/ui/ai_failure_widget.h"
#include "app/ui/app_dialog.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/themed_icon.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// The button has no parent yet; it gets one when its layout is attached to the bar.
QToolButton* iconButton(const char* icon, const QString& tooltip, const QString& key) {
    auto* button = new QToolButton;
    setIconOnly(button, QString::fromLatin1(icon), tooltip);
    button->setObjectName(key);
    button->setAutoRaise(true);
    return button;
}

}  // namespace

// The field is made by the caller, but adding it to the bar's layout makes it a child of the bar,
// which then deletes it along with its other children.
NodeSearchBar::NodeSearchBar(QLineEdit* field, NodeSearchActions actions, QWidget* parent)
    : QFrame(parent), field_(field), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("node-search-bar"));
    setMaximumWidth(kMaxWidth);
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);

    field_->setObjectName(QStringLiteral("node-search-field"));
    field_->setPlaceholderText(QStringLiteral("Search nodes"));
    auto* hint = new QLabel(QStringLiteral("Press Enter to search"));
    hint->setObjectName(QStringLiteral("node-search-hint"));
    setScaledFont(hint, 0.85);
    auto* fieldColumn = new QVBoxLayout;
    fieldColumn->setSpacing(0);
    fieldColumn->addWidget(field_);
    fieldColumn->addWidget(hint);

    auto* searchIcon = new QLabel;
    setIconPixmap(searchIcon, QStringLiteral("search"), 18, QPalette::ButtonText);
    clear_ = iconButton("close", QStringLiteral("Clear query"), QStringLiteral("node-search-clear"));
    counter_ = new QLabel;
    counter_->setObjectName(QStringLiteral("node-search-counter"));
    previous_ =
        iconButton("keyboard_arrow_up", QStringLiteral("Previous result"), QStringLiteral("node-search-previous"));
    next_ = iconButton("keyboard_arrow_down", QStringLiteral("Next result"), QStringLiteral("node-search-next"));
    auto* firstRow = new QHBoxLayout;
    firstRow->addWidget(searchIcon);
    firstRow->addLayout(fieldColumn, 1);
    firstRow->addWidget(clear_);
    firstRow->addWidget(counter_);
    firstRow->addWidget(previous_);
    firstRow->addWidget(next_);

    secondRow_ = new QWidget;
    progress_ = new QProgressBar;
    progress_->setObjectName(QStringLiteral("node-search-progress"));
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(4);
    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("node-search-status"));
    status_->setWordWrap(true);
    details_ = textButton(QStringLiteral("Details"), QStringLiteral("node-search-details"));
    cancel_ = textButton(QStringLiteral("Cancel"), QStringLiteral("node-search-cancel"));
    auto* secondLayout = new QHBoxLayout(secondRow_);
    secondLayout->setContentsMargins(0, 0, 0, 0);
    secondLayout->addWidget(progress_, 1);
    secondLayout->addWidget(status_, 2);
    secondLayout->addWidget(details_);
    secondLayout->addWidget(cancel_);

    auto* column = new QVBoxLayout(this);
    column->addLayout(firstRow);
    column->addWidget(secondRow_);

    field_->installEventFilter(this);
    connect(field_, &QLineEdit::returnPressed, this, [this] {
        if (actions_.submit) actions_.submit(field_->text());
    });
    // The inner lambda keeps a reference, not a copy, so it may be given only members of actions_,
    // which live as long as the bar; a temporary would be gone by the time of the click. An action
    // left empty is skipped.
    const auto call = [](const std::function<void()>& action) {
        return [&action] {
            if (action) action();
        };
    };
    connect(clear_, &QToolButton::clicked, this, call(actions_.clear));
    connect(previous_, &QToolButton::clicked, this, call(actions_.previous));
    connect(next_, &QToolButton::clicked, this, call(actions_.next));
    connect(details_, &QPushButton::clicked, this, call(actions_.details));
    connect(cancel_, &QPushButton::clicked, this, call(actions_.cancel));
    // Gives every control a defined look before the first real state arrives. It has to come last,
    // since showState uses all the controls made above.
    showState(SemanticSearchState{}, EmbeddingTaskStatus{});
}

bool NodeSearchBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched != field_ || event->type() != QEvent::KeyPress) return QFrame::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    // Escape with a modifier, like any other key, goes on to the field.
    if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier) return false;
    // A query typed but not yet submitted is only in the field; a submitted one shows the clear button.
    if (!field_->text().isEmpty() || !clear_->isHidden()) {
        // If a submitted query was deleted by hand, the field is empty but the clear button still
        // shows, so Escape still ends that search. The test is isHidden because isVisible would
        // also be false when a parent is hidden.
        field_->clear();
        if (actions_.clear) actions_.clear();
    } else if (parentWidget()) {
        parentWidget()->setFocus(Qt::ShortcutFocusReason);
    }
    // The key is consumed even when there is no parent to take the focus.
    return true;
}

void NodeSearchBar::showState(const SemanticSearchState& state, const EmbeddingTaskStatus& task) {
    // Equal text is left alone, because setText would drop the user's selection and undo history
    // and move the cursor on every progress update.
    if (field_->text() != state.query) {
        field_->setText(state.query);
        field_->setCursorPosition(int(state.query.size()));
    }
    const bool hasHits = !state.hits.isEmpty();
    clear_->setVisible(!state.query.isEmpty());
    counter_->setVisible(hasHits);
    counter_->setText(searchCounterText(state));
    previous_->setEnabled(hasHits);
    next_->setEnabled(hasHits);

    const bool busy = searchBarBusy(state, task);
    secondRow_->setVisible(busy || state.status || state.error);
    progress_->setVisible(busy);
    // With a known total the bar shows a share, such as 3 of 12 as a quarter. A range of 0 to 0
    // makes QProgressBar show a moving busy indicator instead.
    if (task.total >= 1) {
        progress_->setRange(0, task.total);
        progress_->setValue(task.done);
    } else {
        progress_->setRange(0, 0);
    }
    status_->setText(searchStatusLine(state, task));
    keepTextColour(status_, state.error ? errorColour : nullptr);
    // The two buttons follow different sources: Details the phase of the index task, Cancel the
    // search state. A task that runs while the state is neither searching nor indexing therefore
    // shows Details alone.
    details_->setVisible(isRunningPhase(task.phase));
    cancel_->setVisible(state.searching || state.indexing);
}

}  // namespace tarnwell
