#include "app/editor/analysis_marks_panel.h"

#include "app/ui/app_dialog.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace tarnwell {

AppDialog* openAnalysisMarksPanel(QWidget* parent, const QString& nodeTitle, const QList<AnalysisMarkInfo>& marks,
                                  bool canDelete, bool extendReady, std::function<void(AnalysisMarkAction)> onAnswer) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    for (const AnalysisMarkInfo& mark : marks) {
        auto* title = new QLabel(mark.title);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        auto* explanation = new QLabel(mark.explanation);
        explanation->setWordWrap(true);
        column->addWidget(title);
        column->addWidget(explanation);
        column->addSpacing(8);
    }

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
        deleteNode->setStyleSheet(QStringLiteral("QPushButton { color: #B3261E; }"));
        actions.append(deleteNode);
    }
    // Extending from code is for what the analysis left unfinished, never for a node it no longer finds.
    QPushButton* extend = nullptr;
    QPushButton* clear = nullptr;
    if (extendReady && anyOther) {
        clear = textButton(clearText, QStringLiteral("analysis-marks-clear"));
        extend = filledButton(QStringLiteral("Extend from code"), QStringLiteral("analysis-marks-extend"));
        actions << clear << extend;
    } else {
        clear = filledButton(clearText, QStringLiteral("analysis-marks-clear"));
        actions.append(clear);
    }

    AppDialogParts parts;
    parts.title =
        new QLabel(nodeTitle.trimmed().isEmpty() ? QStringLiteral("Marked by the analysis") : nodeTitle.trimmed());
    parts.content = content;
    parts.actions = actions;
    parts.closable = true;
    auto* dialog = new AppDialog(std::move(parts), parent);
    dialog->setObjectName(QStringLiteral("analysis-marks-dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setMaximumWidth(520);
    auto answer = std::make_shared<std::function<void(AnalysisMarkAction)>>(std::move(onAnswer));
    const auto answerWith = [dialog, answer](AnalysisMarkAction action) {
        return [dialog, answer, action] {
            dialog->accept();
            if (*answer) (*answer)(action);
        };
    };
    if (deleteNode)
        QObject::connect(deleteNode, &QPushButton::clicked, dialog, answerWith(AnalysisMarkAction::deleteNode));
    QObject::connect(clear, &QPushButton::clicked, dialog, answerWith(AnalysisMarkAction::clear));
    if (extend) QObject::connect(extend, &QPushButton::clicked, dialog, answerWith(AnalysisMarkAction::extendFromCode));
    dialog->open();
    return dialog;
}

}  // namespace tarnwell
