/*
 * Builds the dialog that lists a node's marks and reports the user's answer. Each mark becomes a
 * row with its sign, title and explanation, and the kinds present decide which buttons appear. A
 * clicked button closes the dialog first and then calls the callback with its action. The dialog
 * deletes itself on closing, so a caller must not use the returned pointer after that.
 */
#include "app/editor/analysis_marks_panel.h"

#include "app/editor/analysis_mark_frame.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/app_dialog.h"
#include "app/ui/dismissible_dialog.h"
#include "app/ui/scaled_font_widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace tarnwell {

namespace {

// A mark's sign in its kind's colour.
class MarkSign : public QWidget {
public:
    explicit MarkSign(AnalysisMarkKind kind) : kind_(kind) { setFixedSize(20, 20); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The colours come from the widget's palette at each paint, so a repaint after a palette
        // change picks up the new ones.
        paintAnalysisMarkSign(painter, kind_, QRectF(rect()), analysisMarkColour(kind_, canvasPaletteFrom(palette())));
    }

private:
    AnalysisMarkKind kind_;
};

// The widgets are created without a parent; the row's layout adopts them, and the column's layout
// later adopts the row.
QWidget* markRow(const AnalysisMarkInfo& mark) {
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(new MarkSign(mark.kind), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* title = new QLabel(mark.title);
    // Plain text keeps QLabel from reading tags in the text as markup.
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto* explanation = new QLabel(mark.explanation);
    explanation->setTextFormat(Qt::PlainText);
    explanation->setWordWrap(true);
    setScaledFont(explanation, 0.9);
    texts->addWidget(title);
    texts->addWidget(explanation);
    line->addLayout(texts, 1);
    return row;
}

}  // namespace

AppDialog* openAnalysisMarksPanel(QWidget* parent, const QString& nodeTitle, const QList<AnalysisMarkInfo>& marks,
                                  bool canDelete, bool extendReady, std::function<void(AnalysisMarkAction)> onAnswer) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    for (const AnalysisMarkInfo& mark : marks) column->addWidget(markRow(mark));

    // The two flags do not exclude each other: a node marked stale and truncated sets both and can
    // be offered all three buttons.
    const bool anyStale = std::any_of(marks.cbegin(), marks.cend(), [](const AnalysisMarkInfo& mark) {
        return mark.kind == AnalysisMarkKind::stale;
    });
    const bool anyOther = std::any_of(marks.cbegin(), marks.cend(), [](const AnalysisMarkInfo& mark) {
        return mark.kind != AnalysisMarkKind::stale;
    });
    const QString clearText = marks.size() == 1 ? QStringLiteral("Clear mark") : QStringLiteral("Clear marks");
    QList<QWidget*> actions;
    QPushButton* deleteNode = nullptr;
    if (anyStale && canDelete) {
        deleteNode = textButton(QStringLiteral("Delete node"), QStringLiteral("analysis-marks-delete"));
        keepTextColour(deleteNode, errorColour);
        actions.append(deleteNode);
    }
    // Extending from code is for what the analysis left unfinished, never for a node it no longer finds.
    QPushButton* extend = nullptr;
    QPushButton* clear = nullptr;
    // Exactly one button is filled: extending when it is offered, otherwise clearing.
    if (extendReady && anyOther) {
        clear = textButton(clearText, QStringLiteral("analysis-marks-clear"));
        extend = filledButton(QStringLiteral("Extend from code"), QStringLiteral("analysis-marks-extend"));
        actions << clear << extend;
    } else {
        clear = filledButton(clearText, QStringLiteral("analysis-marks-clear"));
        actions.append(clear);
    }

    AppDialogParts parts;
    // A title that is empty or only spaces falls back to a general heading.
    auto* title =
        new QLabel(nodeTitle.trimmed().isEmpty() ? QStringLiteral("Marked by the analysis") : nodeTitle.trimmed());
    title->setTextFormat(Qt::PlainText);
    parts.title = title;
    parts.content = content;
    parts.actions = actions;
    parts.closable = true;
    auto* dialog = new AppDialog(std::move(parts), parent);
    dialog->setObjectName(QStringLiteral("analysis-marks-dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setMaximumWidth(520);
    // The click handlers share one copy of the callback through this pointer.
    auto answer = std::make_shared<std::function<void(AnalysisMarkAction)>>(std::move(onAnswer));
    const auto answerWith = [dialog, answer](AnalysisMarkAction action) {
        return [dialog, answer, action] {
            // WA_DeleteOnClose defers the deletion to the event loop, so the captures are still
            // valid for the call below.
            dialog->accept();
            // Calling an empty std::function would throw, so without a callback the dialog just
            // closes.
            if (*answer) (*answer)(action);
        };
    };
    // The delete and extend buttons may not have been made; the clear button exists in both
    // branches.
    if (deleteNode)
        QObject::connect(deleteNode, &QPushButton::clicked, dialog, answerWith(AnalysisMarkAction::deleteNode));
    QObject::connect(clear, &QPushButton::clicked, dialog, answerWith(AnalysisMarkAction::clear));
    if (extend) QObject::connect(extend, &QPushButton::clicked, dialog, answerWith(AnalysisMarkAction::extendFromCode));
    openBlockingDialog(dialog);
    return dialog;
}

}  // namespace tarnwell
