/*
 * Shows the state of the indexing task in two places, a dialog with named rows and a compact card.
 * Both listen to the same kind of task notifier and run refresh on each change; the dialog also
 * runs it on a timer. refresh works out the texts, packs which parts show into one number and
 * compares it with the number of the last build. When they are equal it finds the widgets by
 * object name and updates them, else it builds a new body and swaps it in through replaceBody.
 */
#include "app/search/embedding_progress_dialog.h"

#include "app/core/elapsed_ticker.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/app_dialog.h"
#include "app/ui/themed_icon.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace tarnwell {

namespace {


// The key becomes the object name by which setTextOf finds the label again, so both must use the
// same string. Plain text format shows markup in a label or error message literally.
QLabel* keyed(const QString& text, const QString& key) {
    auto* label = new QLabel(text);
    label->setObjectName(key);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The total must be above zero, which both callers check first. With 1 of 3 done, 33.3 rounds to
// "33%".
QString percent(const EmbeddingTaskStatus& status) {
    return QString::number(std::lround(double(status.done) / double(status.total) * 100.0)) + QLatin1Char('%');
}

QProgressBar* progressBar(const EmbeddingTaskStatus& status, int height, const QString& key) {
    auto* bar = new QProgressBar;
    bar->setObjectName(key);
    bar->setTextVisible(false);
    bar->setFixedHeight(height);
    bar->setRange(0, status.total);
    // QProgressBar ignores a value outside its range, so a count above the total is capped to show
    // a full bar.
    bar->setValue(std::min(status.done, status.total));
    return bar;
}

void setTextOf(QWidget* root, const QString& key, const QString& text) {
    // A key without a label is passed over silently, so a row that is not built needs no check by
    // the caller.
    if (auto* label = root->findChild<QLabel*>(key)) label->setText(text);
}

void setProgressOf(QWidget* root, const QString& key, const EmbeddingTaskStatus& status) {
    if (auto* bar = root->findChild<QProgressBar*>(key)) {
        // The range goes first: a new value above the old maximum would be ignored.
        bar->setRange(0, status.total);
        bar->setValue(std::min(status.done, status.total));
    }
}

// One bit per part that shows or not.
int partsOf(std::initializer_list<bool> shown) {
    int bits = 0;
    // The first flag ends up as the highest bit: true, false, true gives 1, 2, 5. The result is
    // never negative, so the initial -1 of the shown fields matches no build.
    for (const bool part : shown) bits = bits * 2 + (part ? 1 : 0);
    return bits;
}

// The old body may hold the button whose click changed the task, so it goes later; detached now so
// that nothing finds it meanwhile.
void replaceBody(QWidget* host, QWidget*& body, QWidget* next) {
    if (body) {
        body->hide();
        body->setParent(nullptr);
        body->deleteLater();
    }
    // body refers to the caller's member, which from here on points at the new widget. The host
    // must already have a layout, so the constructors create theirs before the first refresh.
    body = next;
    host->layout()->addWidget(next);
}

}  // namespace

EmbeddingProgressDialog::EmbeddingProgressDialog(std::shared_ptr<SemanticIndexTaskNotifier> task,
                                                 std::function<void()> cancel, QWidget* parent)
    : FramedDialog(parent), task_(std::move(task)), cancel_(std::move(cancel)) {
    setObjectName(QStringLiteral("embedding-progress-dialog"));
    setWindowTitle(QStringLiteral("Embedding progress"));
    auto* column = new QVBoxLayout(this);
    auto* titleRow = new QHBoxLayout;
    auto* icon = new QLabel;
    setIconPixmap(icon, QStringLiteral("insights"), 20, QPalette::ButtonText);
    auto* close = new QToolButton;
    close->setObjectName(QStringLiteral("embedding-progress-close"));
    setIconOnly(close, QStringLiteral("close"), QStringLiteral("Close"));
    connect(close, &QToolButton::clicked, this, &QDialog::reject);
    titleRow->addWidget(icon);
    titleRow->addWidget(keyed(QStringLiteral("Embedding progress"), QStringLiteral("embedding-progress-title")), 1);
    titleRow->addWidget(close);
    column->addLayout(titleRow);
    connect(task_.get(), &NotifierBase::changed, this, &EmbeddingProgressDialog::refresh);
    auto* ticker = new QTimer(this);
    // The elapsed and remaining times move on even while the task reports no change.
    connect(ticker, &QTimer::timeout, this, &EmbeddingProgressDialog::refresh);
    ticker->start(1000);
    refresh();
}

void EmbeddingProgressDialog::refresh() {
    const EmbeddingTaskStatus& status = task_->state();
    const auto now = task_->clock().now();
    // With 3 of 12 done this reads "3/12 nodes (25%)". With a total of zero the percentage is left
    // out, as it would divide by zero, and the row is not shown.
    const QString count = QString::number(status.done) + QLatin1Char('/') + QString::number(status.total) +
                          QStringLiteral(" nodes (") + (status.total > 0 ? percent(status) : QString()) +
                          QLatin1Char(')');
    const QString elapsed =
        status.startedAt
            ? formatDurationHms(std::chrono::duration_cast<std::chrono::milliseconds>(now - *status.startedAt))
            : QString();
    const QString remaining = status.remainingText(now);
    // Progress notices come once a node: rebuilding the rows for each would cost more than the node.
    const int shown = partsOf({status.total > 0, status.startedAt.has_value(), !remaining.isEmpty(),
                               status.label.has_value(), status.message.has_value(), status.cancelable});
    if (rows_ && shown == shownRows_) {
        setTextOf(rows_, QStringLiteral("embedding-progress-phase"), phaseLabel(status.phase));
        setTextOf(rows_, QStringLiteral("embedding-progress-count"), count);
        setProgressOf(rows_, QStringLiteral("embedding-progress-bar"), status);
        setTextOf(rows_, QStringLiteral("embedding-progress-elapsed"), elapsed);
        setTextOf(rows_, QStringLiteral("embedding-progress-remaining"), remaining);
        if (status.label) setTextOf(rows_, QStringLiteral("embedding-progress-status"), *status.label);
        if (status.message) setTextOf(rows_, QStringLiteral("embedding-progress-error"), *status.message);
        return;
    }
    shownRows_ = shown;
    auto* rows = new QWidget;
    auto* grid = new QGridLayout(rows);
    grid->setContentsMargins(0, 0, 0, 0);
    int row = 0;
    // row is captured by reference and moves on only when something is added, so parts that are
    // left out leave no gap in the grid.
    const auto add = [&](const QString& name, QWidget* value) {
        grid->addWidget(new QLabel(name), row, 0, Qt::AlignTop);
        grid->addWidget(value, row++, 1);
    };
    add(QStringLiteral("Phase"), keyed(phaseLabel(status.phase), QStringLiteral("embedding-progress-phase")));
    if (status.total > 0) {
        auto* progress = new QWidget;
        auto* progressColumn = new QVBoxLayout(progress);
        progressColumn->setContentsMargins(0, 0, 0, 0);
        progressColumn->addWidget(keyed(count, QStringLiteral("embedding-progress-count")));
        progressColumn->addWidget(progressBar(status, 4, QStringLiteral("embedding-progress-bar")));
        add(QStringLiteral("Progress"), progress);
    }
    if (status.startedAt) add(QStringLiteral("Elapsed"), keyed(elapsed, QStringLiteral("embedding-progress-elapsed")));
    if (!remaining.isEmpty()) add(QStringLiteral("Remaining"), keyed(remaining, QStringLiteral("embedding-progress-remaining")));
    if (status.label) add(QStringLiteral("Status"), keyed(*status.label, QStringLiteral("embedding-progress-status")));
    if (status.message) {
        QLabel* error = keyed(*status.message, QStringLiteral("embedding-progress-error"));
        keepTextColour(error, errorColour);
        add(QStringLiteral("Error"), error);
    }
    if (status.cancelable) {
        auto* cancel = new QPushButton(themedIcon("stop"), QStringLiteral("Cancel indexing"));
        cancel->setObjectName(QStringLiteral("embedding-progress-cancel"));
        keepTextColour(cancel, errorColour);
        connect(cancel, &QPushButton::clicked, this, [this] {
            // The opener's function may be empty; the dialog then just closes. The cancel can
            // change the task and so rebuild the rows during this click, which is why replaceBody
            // defers the deletion.
            if (cancel_) cancel_();
            accept();
        });
        grid->addWidget(cancel, row++, 0, 1, 2, Qt::AlignRight);
    }
    replaceBody(this, rows_, rows);
}

EmbeddingTaskCard::EmbeddingTaskCard(std::shared_ptr<SemanticIndexTaskNotifier> task, QWidget* parent)
    : QFrame(parent), task_(std::move(task)) {
    setObjectName(QStringLiteral("embedding-task-card"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 12);
    connect(task_.get(), &NotifierBase::changed, this, &EmbeddingTaskCard::refresh);
    refresh();
}

void EmbeddingTaskCard::refresh() {
    const EmbeddingTaskStatus& status = task_->state();
    setVisible(status.phase != EmbeddingTaskPhase::idle);
    // The hidden card keeps its old body and number, and the next phase that is not idle is
    // compared with them.
    if (status.phase == EmbeddingTaskPhase::idle) return;
    // An error shows its message, or "Error" without one; the other phases show the label, which
    // may be empty.
    const QString title = status.phase == EmbeddingTaskPhase::error ? status.message.value_or(QStringLiteral("Error"))
                                                                    : status.label.value_or(QString());
    const QString remaining = status.remainingText(task_->clock().now());
    // The total test also protects percent from a division by zero.
    const bool showsCount = isRunningPhase(status.phase) && status.total > 0;
    const QString count = showsCount ? QString::number(status.done) + QLatin1Char('/') + QString::number(status.total) +
                                           QStringLiteral(" nodes · ") + percent(status)
                                     : QString();
    // Made again per node, the body with its style sheet cost far more than embedding the node.
    const int shown = partsOf({!remaining.isEmpty(), status.cancelable, showsCount}) * 8 + int(status.phase);
    if (body_ && shown == shownParts_) {
        setTextOf(body_, QStringLiteral("embedding-task-title"), title);
        setTextOf(body_, QStringLiteral("embedding-task-remaining"), remaining);
        setProgressOf(body_, QStringLiteral("embedding-task-bar"), status);
        setTextOf(body_, QStringLiteral("embedding-task-count"), count);
        return;
    }
    shownParts_ = shown;
    // Highlight colour and refresh icon stand for the running phases; the three end phases below
    // replace them.
    QString colour = palette().color(QPalette::Highlight).name();
    QIcon icon = themedIcon("refresh");
    if (status.phase == EmbeddingTaskPhase::error) {
        colour = errorColour(palette()).name();
        icon = themedIcon("error_outline");
    } else if (status.phase == EmbeddingTaskPhase::done) {
        colour = QStringLiteral("#4CAF50");
        icon = themedIcon("check_circle");
    } else if (status.phase == EmbeddingTaskPhase::canceled) {
        colour = palette().color(QPalette::PlaceholderText).name();
        icon = themedIcon("cancel");
    }
    auto* body = new QFrame;
    body->setObjectName(QStringLiteral("embedding-task-card-body"));
    QColor border(colour);
    // An alpha of 0.6 becomes hex 99, so #4CAF50 goes into the style sheet as #994caf50; HexArgb
    // is needed to keep it.
    border.setAlphaF(0.6);
    // The rule names the body's object name because QLabel is a QFrame too, and a bare QFrame rule
    // would draw the border around the labels inside.
    body->setStyleSheet(QStringLiteral("QFrame#embedding-task-card-body { border: 1px solid %1; border-radius: 8px; }")
                            .arg(border.name(QColor::HexArgb)));
    auto* column = new QVBoxLayout(body);
    auto* line = new QHBoxLayout;
    auto* iconLabel = new QLabel;
    iconLabel->setPixmap(icon.pixmap(16, 16));
    line->addWidget(iconLabel);
    QLabel* titleLabel = keyed(title, QStringLiteral("embedding-task-title"));
    // With its width hint ignored, a long title is cut off rather than widening the card.
    titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(titleLabel, 1);
    if (!remaining.isEmpty()) line->addWidget(keyed(remaining, QStringLiteral("embedding-task-remaining")));
    if (status.cancelable) {
        auto* close = new QToolButton;
        close->setObjectName(QStringLiteral("embedding-task-cancel"));
        setIconOnly(close, QStringLiteral("close"), QStringLiteral("Cancel"));
        close->setAutoRaise(true);
        // The lambda holds its own share of the task, and marks the task itself as canceled, where
        // the dialog calls its opener's function.
        connect(close, &QToolButton::clicked, this, [task = task_] { task->markCanceled(); });
        line->addWidget(close);
    }
    column->addLayout(line);
    if (showsCount) {
        column->addWidget(progressBar(status, 3, QStringLiteral("embedding-task-bar")));
        column->addWidget(keyed(count, QStringLiteral("embedding-task-count")));
    }
    replaceBody(this, body_, body);
}

}  // namespace tarnwell
