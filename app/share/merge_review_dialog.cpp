/*
 * Builds the dialog that shows a MergePlan before it is applied and hands back the user's choice;
 * it only reads the plan. showMergeReview opens the dialog and waits, while the constructor fills
 * a fixed-width column with either the refusal text or the full review. The review makes one title
 * lookup from the plan and shares it between the conflicts box and the Details list, so both name
 * rows alike. Buttons are created in reviewParts and connected later by object name, so the names
 * in both places must match.
 */
#include "app/share/merge_review_dialog.h"

#include "app/ui/awaited_dialog.h"
#include "app/ui/scaled_font_widget.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>

#include <tuple>

namespace tarnwell {

namespace {

// Pixels. Text is elided to this width, and inside the conflicts box to 440 - 2 * 12 = 416.
constexpr int kContentWidth = 440;
// A fixed width with right alignment keeps the numbers of all count lines in one column.
constexpr int kCountWidth = 44;
// The cap holds for each kind separately, so Details has at most 3 * 50 = 150 lines and many adds
// cannot push out the deletions. The counts above the list still give the full sizes.
constexpr qsizetype kDetailLinesPerKind = 50;

QString quoted(const QString& title) { return u'"' + title + u'"'; }

// A refused plan gets no Apply button, which leaves cancelling or importing a copy as the only
// buttons.
AppDialogParts reviewParts(const MergePlan& plan, QWidget* content) {
    const bool refused = plan.refusal.has_value();
    AppDialogParts parts;
    parts.title = plainLabel(refused ? QStringLiteral("Cannot merge this file") : QStringLiteral("Review changes"),
                               "share_sync_title");
    parts.content = content;
    parts.actions = {textButton(QStringLiteral("Cancel"), QStringLiteral("share_sync_cancel")),
                     textButton(QStringLiteral("Import as a separate copy"), QStringLiteral("share_sync_copy"))};
    if (!refused) parts.actions << filledButton(QStringLiteral("Apply"), QStringLiteral("share_sync_apply"));
    parts.scrollable = true;
    return parts;
}

QWidget* countLine(const QString& label, qsizetype count, const QString& description) {
    auto* line = new QWidget;
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* number = new QLabel(QString::number(count));
    // The object name follows the label: "Add" gives share_sync_count_add, so rewording a label
    // also renames its widget.
    number->setObjectName(QStringLiteral("share_sync_count_") + label.toLower());
    number->setFixedWidth(kCountWidth);
    number->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont bold = number->font();
    bold.setBold(true);
    number->setFont(bold);
    row->addWidget(number);
    auto* text = new QLabel(label + QStringLiteral(" \u2014 ") + description);
    text->setTextFormat(Qt::PlainText);
    row->addWidget(text, 1);
    return line;
}

// Node titles by origin id and by local id: the transfer's nodes, as they will read after the
// import, then the local nodes that the plan overwrites or deletes (whose rows, and the rows
// hanging on them, name local ids).
QHash<QString, QString> nodeTitles(const MergePlan& plan) {
    QHash<QString, QString> titles;
    const auto add = [&titles](const auto& node) {
        // Simplifying turns line breaks into spaces, so a title stays on one line. A node without
        // text is still entered, with an empty title, which detailSubject tells apart from an
        // unknown node.
        const QString title = sqlText(node.value(QStringLiteral("node_text"))).value_or(QString()).simplified();
        // The first title stored for an id stays, so the order of the loops below decides which
        // version of a node is shown.
        for (const char* key : {"origin_id", "id"})
            if (const auto id = sqlText(node.value(QLatin1String(key))); id && !titles.contains(*id))
                titles.insert(*id, title);
    };
    for (const TransferTable& table : plan.tables)
        if (table.name == QLatin1String("nodes"))
            for (const CompactRow& node : table.rows) add(node);
    // Where the transfer has already named the origin id, the replaced row adds only its local id.
    // Local relations and chats that point to that id can then still be named.
    for (const RowChange& update : plan.updates)
        if (update.table == QLatin1String("nodes") && update.previous) add(*update.previous);
    for (const RowDeletion& deletion : plan.deletions)
        if (deletion.table == QLatin1String("nodes")) add(deletion.row);
    return titles;
}

// What a Details line names: a node by its title, a relation by its two ends, a row that hangs on
// a node by that node; anything else, or a node whose title is unknown, by its origin id.
QString detailSubject(const QString& table, const QString& originId, const CompactRow& row,
                      const QHash<QString, QString>& titles) {
    // None means that the id is not text or belongs to no known node; a known node with an empty
    // title still gets a readable name.
    const auto titleOf = [&titles](const SqlValue& id) -> std::optional<QString> {
        const auto text = sqlText(id);
        if (!text) return std::nullopt;
        const auto found = titles.constFind(*text);
        if (found == titles.cend()) return std::nullopt;
        return found->isEmpty() ? QStringLiteral("(empty node)") : quoted(*found);
    };
    if (table == QLatin1String("nodes")) return titleOf(originId).value_or(originId);
    if (table == QLatin1String("edges")) {
        const auto source = titleOf(row.value(QStringLiteral("source_id")));
        const auto target = titleOf(row.value(QStringLiteral("target_id")));
        // Both ends must be known. With only one of them the line falls back to the origin id
        // rather than showing half a relation.
        return source && target ? *source + QStringLiteral(" \u2192 ") + *target : originId;
    }
    if (const auto node = titleOf(row.value(QStringLiteral("node_id")))) return QStringLiteral("on ") + *node;
    return originId;
}

// These overloads let appendDetailLines serve both row types: a change is described by its
// incoming values, a deletion by the local row that goes.
const CompactRow& valuesOf(const RowChange& change) { return change.values; }
const CompactRow& valuesOf(const RowDeletion& deletion) { return deletion.row; }

// What the conflicting rows are, one line each, named as the Details name them; a node that keeps
// this copy's version goes by this copy's title.
QString conflictNames(const MergePlan& plan, const QHash<QString, QString>& titles, const QFontMetrics& metrics,
                      int width) {
    // Every conflict's key is entered first with a null pointer, then a single pass over the
    // transfer fills in the rows, instead of one search per conflict. The pointers lead into
    // plan.tables, so they are valid only while the plan is alive and unchanged.
    QHash<QString, const CompactRow*> received;
    for (const MergeConflict& conflict : plan.conflicts) received.insert(conflict.table + u'/' + conflict.originId, nullptr);
    for (const TransferTable& table : plan.tables)
        for (const CompactRow& row : table.rows)
            if (const auto origin = sqlText(row.value(QStringLiteral("origin_id"))))
                if (const auto slot = received.find(table.name + u'/' + *origin); slot != received.end() && !*slot)
                    *slot = &row;
    QSet<QString> keptHere;
    for (const KeptRow& kept : plan.kept) keptHere.insert(kept.table + u'/' + kept.originId);
    const CompactRow none;
    QStringList lines;
    // QList::first(n) requires n to be no larger than the list, hence the minimum.
    for (const MergeConflict& conflict : plan.conflicts.first(std::min(plan.conflicts.size(), kDetailLinesPerKind))) {
        const QString key = conflict.table + u'/' + conflict.originId;
        // Null when the transfer carries no such row. The empty row then stands in, so a relation
        // goes by its origin id, while a node can still be found in the titles.
        const CompactRow* row = received.value(key);
        QString subject = detailSubject(conflict.table, conflict.originId, row ? *row : none, titles);
        // The titles prefer the transfer's text, which would be the losing version for a kept
        // node. If the plan no longer holds its local reading, the title found above stays.
        if (conflict.table == QLatin1String("nodes") && keptHere.contains(key) && plan.localReading) {
            // value() returns a temporary; binding it to a const reference keeps it alive to the
            // end of this block, and the iterator below depends on that.
            const OriginIndex& locals = plan.localReading->rows.value(conflict.table);
            if (const auto local = locals.constFind(conflict.originId); local != locals.cend()) {
                const QString title =
                    sqlText(local->values.value(QStringLiteral("node_text"))).value_or(QString()).simplified();
                subject = title.isEmpty() ? QStringLiteral("(empty node)") : quoted(title);
            }
        }
        lines << metrics.elidedText(subject, Qt::ElideRight, width);
    }
    return lines.join(u'\n');
}

QWidget* conflictsBox(const MergePlan& plan, const QHash<QString, QString>& titles) {
    const qsizetype count = plan.conflicts.size();
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("share_sync_conflicts_box"));
    box->setFrameShape(QFrame::StyledPanel);
    // The id selector limits the border to the frame. A rule without a selector would also apply
    // to the labels inside it.
    box->setStyleSheet(QStringLiteral("#share_sync_conflicts_box { border: 1px solid palette(mid); border-radius: 8px; }"));
    auto* column = new QVBoxLayout(box);
    constexpr int kMargin = 12;
    column->setContentsMargins(kMargin, 10, kMargin, 10);
    // The plural depends on the count: "1 change edited on both sides", but "3 changes edited on
    // both sides".
    QLabel* heading = plainLabel(QString::number(count) + QStringLiteral(" change") +
                                       (count == 1 ? QString() : QStringLiteral("s")) +
                                       QStringLiteral(" edited on both sides"),
                                   "share_sync_conflicts");
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    column->addWidget(heading);
    auto* names = new QLabel;
    names->setObjectName(QStringLiteral("share_sync_conflict_names"));
    // Titles are free text, so plain format keeps something like <b> in a title from being read as
    // markup.
    names->setTextFormat(Qt::PlainText);
    names->setText(conflictNames(plan, titles, QFontMetrics(names->font()), kContentWidth - 2 * kMargin));
    column->addWidget(names);
    column->addWidget(plainLabel(QStringLiteral("Neither of you had seen the other. One version is kept; you can "
                                                  "undo the whole import if it picked the wrong one.")));
    return box;
}

template <class Row>
void appendDetailLines(QStringList& lines, const QString& sign, const QList<Row>& rows,
                       const QHash<QString, QString>& titles) {
    for (const Row& row : rows.first(std::min(rows.size(), kDetailLinesPerKind)))
        lines << sign + u' ' + row.table + QStringLiteral("  ") +
                     detailSubject(row.table, row.originId, valuesOf(row), titles);
}

QWidget* detailsSection(const MergePlan& plan, const QHash<QString, QString>& titles) {
    auto* section = new QWidget;
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    auto* toggle = new QToolButton;
    toggle->setObjectName(QStringLiteral("share_sync_details"));
    toggle->setText(QStringLiteral("Details"));
    toggle->setCheckable(true);
    toggle->setChecked(false);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(Qt::RightArrow);
    toggle->setAutoRaise(true);
    column->addWidget(toggle, 0, Qt::AlignLeft);

    QStringList lines;
    appendDetailLines(lines, QStringLiteral("+"), plan.adds, titles);
    appendDetailLines(lines, QStringLiteral("~"), plan.updates, titles);
    appendDetailLines(lines, QStringLiteral("\u2212"), plan.deletions, titles);
    const QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // A long title would widen the fixed column past the dialog.
    const QFontMetrics metrics(font);
    // Elided only after the line is complete, so the sign and table name count towards the width
    // too.
    for (QString& line : lines) line = metrics.elidedText(line, Qt::ElideRight, kContentWidth);
    auto* list = new QLabel(lines.join(u'\n'));
    list->setObjectName(QStringLiteral("share_sync_details_lines"));
    list->setTextFormat(Qt::PlainText);
    list->setFont(font);
    list->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Hidden explicitly, so that showing the dialog does not show the list with it; only the
    // toggle opens it.
    list->setVisible(false);
    column->addWidget(list);
    QObject::connect(toggle, &QToolButton::toggled, list, [toggle, list](bool open) {
        list->setVisible(open);
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    });
    return section;
}

void fillRefusal(QVBoxLayout* column, const QString& mapTitle) {
    column->addWidget(plainLabel(QStringLiteral("The sender has forgotten deletions that you may never have seen, so "
                                                  "merging this file could bring back things they deleted.")));
    column->addWidget(plainLabel(QStringLiteral("Importing it as a separate copy is safe: it leaves ") +
                                   quoted(mapTitle) + QStringLiteral(" alone.")));
}

void fillReview(QVBoxLayout* column, const QStringList& notes, const MergePlan& plan, const QString& mapTitle) {
    QLabel* heading = plainLabel(QStringLiteral("Into ") + quoted(mapTitle), "share_sync_heading");
    QFont headingFont = heading->font();
    headingFont.setWeight(QFont::Medium);
    heading->setFont(headingFont);
    setScaledFont(heading, 1.1);
    column->addWidget(heading);

    const std::tuple<QString, qsizetype, QString> counts[] = {
        {QStringLiteral("Add"), plan.adds.size(), QStringLiteral("new here")},
        {QStringLiteral("Update"), plan.updates.size(), QStringLiteral("changed by the sender")},
        {QStringLiteral("Delete"), plan.deletions.size(), QStringLiteral("deleted by the sender")},
        {QStringLiteral("Keep"), plan.kept.size(), QStringLiteral("yours is newer")},
    };
    // Kinds with no rows get no line: 3 adds and 1 deletion give two lines, not four.
    for (const auto& [label, count, description] : counts)
        if (count > 0) column->addWidget(countLine(label, count, description));

    const QHash<QString, QString> titles = nodeTitles(plan);
    if (!plan.conflicts.isEmpty()) column->addWidget(conflictsBox(plan, titles));
    for (const QString& paragraph : plan.warnings + notes) column->addWidget(plainLabel(paragraph));
    // Kept rows alone do not bring up Details, since that list holds only adds, updates and
    // deletions.
    if (!plan.adds.isEmpty() || !plan.updates.isEmpty() || !plan.deletions.isEmpty())
        column->addWidget(detailsSection(plan, titles));
}

}  // namespace

// The content widget is created here because the base class needs it while it is being
// constructed, and the second constructor needs the same pointer afterwards to fill it.
MergeReviewDialog::MergeReviewDialog(const QStringList& notes, const MergePlan& plan, const QString& mapTitle,
                                     QWidget* parent)
    : MergeReviewDialog(notes, plan, mapTitle, parent, new QWidget) {}

MergeReviewDialog::MergeReviewDialog(const QStringList& notes, const MergePlan& plan, const QString& mapTitle,
                                     QWidget* parent, QWidget* content)
    : AppDialog(reviewParts(plan, content), parent) {
    setObjectName(QStringLiteral("share_sync_preview"));
    // A fixed-width column placed straight in the dialog's vertical layout is asked its height for
    // the layout's wider width, comes out short and clips its last lines; a row gives it its own.
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    auto* fixedColumn = new QWidget;
    fixedColumn->setObjectName(QStringLiteral("share_sync_content"));
    fixedColumn->setFixedWidth(kContentWidth);
    row->addWidget(fixedColumn);
    row->addStretch(1);
    auto* column = new QVBoxLayout(fixedColumn);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->setAlignment(Qt::AlignTop);
    if (plan.refusal)
        fillRefusal(column, mapTitle);
    else
        fillReview(column, notes, plan, mapTitle);

    const std::pair<const char*, MergeReviewChoice> buttons[] = {{"share_sync_cancel", MergeReviewChoice::cancel},
                                                                  {"share_sync_copy", MergeReviewChoice::copy},
                                                                  {"share_sync_apply", MergeReviewChoice::apply}};
    // Apply is not found on a refused plan and is skipped. The choice is captured by value because
    // the array is gone by the time a button is clicked.
    for (const auto& button : buttons)
        if (auto* widget = findChild<QPushButton*>(QLatin1String(button.first)))
            connect(widget, &QPushButton::clicked, this, [this, choice = button.second] { choose(choice); });
}

void MergeReviewDialog::choose(MergeReviewChoice choice) {
    // Stored before the dialog closes, since the waiting showMergeReview reads it afterwards. Copy
    // and apply both accept, so only this value tells them apart.
    choice_ = choice;
    if (choice == MergeReviewChoice::cancel)
        reject();
    else
        accept();
}

// The arguments are taken by value so that they live in the coroutine's frame while it is
// suspended; a reference could dangle once the caller moves on.
QCoro::Task<MergeReviewChoice> showMergeReview(QPointer<QWidget> context, QStringList notes, MergePlan plan,
                                               QString mapTitle) {
    if (!context) co_return MergeReviewChoice::cancel;
    // The dialog belongs to the context's window and can be destroyed with it during the wait, so
    // the guarded pointer is checked again after the await.
    QPointer<MergeReviewDialog> dialog = new MergeReviewDialog(notes, plan, mapTitle, context->window());
    auto closed = awaitDialog(dialog, /*dismissible=*/true);
    const std::optional<int> answer = co_await std::move(closed);
    if (!dialog) co_return MergeReviewChoice::cancel;
    // Read while the dialog is known to exist, before its deletion is scheduled.
    const MergeReviewChoice choice = dialog->choice();
    dialog->deleteLater();
    // An empty answer also differs from Accepted and so counts as cancel. So does a context that
    // vanished during the wait, even if the user had pressed Apply.
    if (answer != QDialog::Accepted || !context) co_return MergeReviewChoice::cancel;
    co_return choice;
}

}  // namespace tarnwell
