/*
 * Shows one row for each arriving map and gathers the ids of those whose file copy is to replace
 * the one here. choiceParts builds the frame, and the constructor finds its column and buttons
 * again by object name and adds the rows. Rows with a real choice get two exclusive buttons that
 * report to setChoice, which keeps the chosen set and the loss warning in step.
 * showImportChoiceDialog opens the dialog, waits, and hands the set out only when it was accepted.
 */
#include "app/io/import_choice_dialog.h"

#include "app/core/text_helpers.h"
#include "app/ui/awaited_dialog.h"
#include "app/ui/font_scale.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/themed_icon.h"

#include <QButtonGroup>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// Also the measure for cutting titles in the constructor, so the column and the cut change
// together.
constexpr int kContentWidth = 520;

QString statusText(MapArrival arrival) {
    switch (arrival) {
    case MapArrival::add: return QStringLiteral("New \u2014 will be added");
    case MapArrival::upToDate: return QStringLiteral("Up to date");
    case MapArrival::incomplete:
        return QStringLiteral("Not all sheets of this map were chosen \u2014 the map here is kept");
    // No status text for these two: their rows offer the choice instead, and the constructor
    // leaves out the label when the text is empty.
    case MapArrival::fileNewer:
    case MapArrival::hereNewer: return {};
    }
    return {};
}

QLabel* smallMuted(const QString& text, Qt::TextFormat format) {
    auto* label = new QLabel(text);
    // The format is stated by the caller, so that a status is never read as markup while the line
    // of times can use bold type.
    label->setTextFormat(format);
    label->setWordWrap(true);
    setScaledFont(label, 0.85);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// Runs before the AppDialog base is constructed, so it can use no member of the dialog. The object
// names given here are how the constructor finds the content and the buttons later; rename them in
// both places.
AppDialogParts choiceParts() {
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("update_maps_content"));
    content->setFixedWidth(kContentWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->setAlignment(Qt::AlignTop | Qt::AlignLeading);
    column->addWidget(plainLabel(QStringLiteral("These maps are already here. Choose which copy to keep.")));
    column->addSpacing(8);
    AppDialogParts parts{{},
                         plainLabel(QStringLiteral("Update maps"), "update_maps_title"),
                         content,
                         {textButton(QStringLiteral("Cancel"), QStringLiteral("update_maps_cancel")),
                          filledButton(QStringLiteral("Apply"), QStringLiteral("update_maps_apply"))}};
    parts.scrollable = true;
    return parts;
}

}  // namespace

QString importChoiceTime(const Timestamp& time, const QLocale& locale) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(time.millisecondsSinceEpoch()).toLocalTime();
    // The pattern is fixed, so the time is in 24 hours whatever the locale: five past nine in the
    // evening ends in ", 21:05".
    return abbreviatedDate(time, locale) + QStringLiteral(", ") +
           locale.toString(local.time(), QStringLiteral("HH:mm"));
}

ImportChoiceDialog::ImportChoiceDialog(QList<ImportArrival> arrivals, QWidget* parent)
    : AppDialog(choiceParts(), parent) {
    setObjectName(QStringLiteral("update_maps_dialog"));
    // Relies on choiceParts giving this widget a QVBoxLayout; with another name or another layout
    // the cast would no longer hold.
    auto* column = static_cast<QVBoxLayout*>(findChild<QWidget*>(QStringLiteral("update_maps_content"))->layout());
    const QLocale locale;
    for (const ImportArrival& arrival : std::as_const(arrivals)) {
        const MapDocument& map = arrival.candidate.map;
        // The newer copy is the default. This must come before the row's buttons are made, since
        // they take their first state from chosen_.
        if (arrival.arrival == MapArrival::fileNewer) chosen_.insert(map.id);
        auto* divider = new QFrame;
        divider->setFrameShape(QFrame::HLine);
        divider->setFrameShadow(QFrame::Plain);
        column->addSpacing(7);
        column->addWidget(divider);
        column->addSpacing(8);

        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("update_maps_row_") + map.id);
        auto* rowColumn = new QVBoxLayout(row);
        rowColumn->setContentsMargins(0, 0, 0, 0);
        rowColumn->setSpacing(0);
        auto* title = new QLabel;
        title->setObjectName(QStringLiteral("update_maps_row_title"));
        title->setTextFormat(Qt::PlainText);
        title->setWordWrap(true);
        QFont titleFont = title->font();
        titleFont = scaledFont(titleFont, 1.15);
        titleFont.setWeight(QFont::Medium);
        title->setFont(titleFont);
        // At most two lines, the rest cut with an ellipsis.
        const QFontMetrics metrics(titleFont);
        // elidedText measures a single line, so the budget is two line widths, 1040, less two
        // average characters for the room that wrapping leaves unused at the end of the first
        // line. With an average of 8 that makes 1024.
        title->setText(metrics.elidedText(map.title, Qt::ElideRight, kContentWidth * 2 - metrics.averageCharWidth() * 2));
        // Wrapping can still need a third line when words break badly; the height cap keeps it out
        // of sight.
        title->setMaximumHeight(metrics.lineSpacing() * 2);
        title->setToolTip(map.title);
        rowColumn->addWidget(title);
        rowColumn->addSpacing(2);
        // A new map has no copy here to compare with, and without a time for the copy here the
        // line would have only one side.
        if (arrival.arrival != MapArrival::add && arrival.hereModifiedAt) {
            const QString newer = QStringLiteral(" <b>(newer)</b>");
            const QString text =
                QStringLiteral("Here: ") + importChoiceTime(*arrival.hereModifiedAt, locale).toHtmlEscaped() +
                (arrival.arrival == MapArrival::hereNewer ? newer : QString()) +
                QStringLiteral("&nbsp;&nbsp;\u00B7&nbsp;&nbsp;File: ") +
                importChoiceTime(map.modifiedAt, locale).toHtmlEscaped() +
                (arrival.arrival == MapArrival::fileNewer ? newer : QString());
            QLabel* times = smallMuted(text, Qt::RichText);
            times->setObjectName(QStringLiteral("update_maps_row_times"));
            rowColumn->addWidget(times);
        }
        const QString status = statusText(arrival.arrival);
        if (!status.isEmpty()) {
            QLabel* statusLabel = smallMuted(status, Qt::PlainText);
            statusLabel->setObjectName(QStringLiteral("update_maps_row_status"));
            rowColumn->addWidget(statusLabel);
        }
        if (arrival.arrival == MapArrival::fileNewer || arrival.arrival == MapArrival::hereNewer) {
            rowColumn->addSpacing(8);
            auto* selector = new QWidget;
            auto* segments = new QHBoxLayout(selector);
            segments->setContentsMargins(0, 0, 0, 0);
            segments->setSpacing(0);
            auto* group = new QButtonGroup(selector);
            group->setExclusive(true);
            // The id is copied into the button handlers, because `arrivals` is gone once the
            // constructor returns.
            const QString id = map.id;
            const bool useFile = chosen_.contains(id);
            for (const bool value : {false, true}) {
                auto* segment = new QPushButton(value ? QStringLiteral("Use file") : QStringLiteral("Keep mine"));
                segment->setObjectName((value ? QStringLiteral("update_maps_use_") : QStringLiteral("update_maps_keep_")) + id);
                segment->setCheckable(true);
                // In a dialog push buttons are auto-default, and Enter could then press a segment
                // rather than the dialog's own button.
                segment->setAutoDefault(false);
                // Set before toggled is connected: setChoice uses loss_, which does not exist yet
                // while the rows are being built. A file that is newer starts with "Use file", a
                // map newer here with "Keep mine".
                segment->setChecked(value == useFile);
                group->addButton(segment);
                segments->addWidget(segment);
                connect(segment, &QPushButton::toggled, this, [this, id, value](bool on) {
                    // One click toggles both buttons of the group; only the one switched on
                    // counts, so the choice is set once.
                    if (on) setChoice(id, value);
                });
            }
            segments->addStretch(1);
            rowColumn->addWidget(selector);
        }
        column->addWidget(row);
    }
    loss_ = new QWidget;
    loss_->setObjectName(QStringLiteral("update_maps_loss"));
    auto* lossRow = new QHBoxLayout(loss_);
    lossRow->setContentsMargins(0, 16, 0, 0);
    lossRow->setSpacing(8);
    auto* icon = new QLabel;
    setIconPixmap(icon, QStringLiteral("warning_amber"), 20, QPalette::ButtonText);
    lossRow->addWidget(icon, 0, Qt::AlignTop);
    lossRow->addWidget(plainLabel(QStringLiteral("Using the file replaces the map here: its chats and AI history "
                                                   "on this computer are deleted.")),
                       1);
    column->addWidget(loss_);
    // The first state has to be set by hand, as the defaults did not pass through setChoice.
    loss_->setVisible(!chosen_.isEmpty());
    connect(findChild<QPushButton*>(QStringLiteral("update_maps_cancel")), &QPushButton::clicked, this, &QDialog::reject);
    connect(findChild<QPushButton*>(QStringLiteral("update_maps_apply")), &QPushButton::clicked, this, &QDialog::accept);
}

void ImportChoiceDialog::setChoice(const QString& mapId, bool useFile) {
    if (useFile)
        chosen_.insert(mapId);
    else
        chosen_.remove(mapId);
    // The warning stays as long as one map still uses its file: with two chosen, switching one
    // back does not hide it.
    loss_->setVisible(!chosen_.isEmpty());
}

QCoro::Task<std::optional<QSet<QString>>> showImportChoiceDialog(QPointer<QWidget> context,
                                                                 QList<ImportArrival> arrivals) {
    if (!context) co_return std::nullopt;
    // The window owns the dialog and may delete it during the wait, so it is held by a QPointer
    // and tested before it is touched again.
    QPointer<ImportChoiceDialog> dialog = new ImportChoiceDialog(std::move(arrivals), context->window());
    auto closed = awaitDialog(dialog, /*dismissible=*/true);
    const std::optional<int> answer = co_await std::move(closed);
    if (!dialog) co_return std::nullopt;
    // Copied, because chosen() refers to a member of the dialog that is about to be deleted.
    const QSet<QString> chosen = dialog->chosen();
    dialog->deleteLater();
    // A dismissed dialog may leave no answer at all; an empty optional is unequal to Accepted too,
    // so it counts as a cancel.
    if (answer != QDialog::Accepted || !context) co_return std::nullopt;
    co_return chosen;
}

}  // namespace tarnwell
