#include "app/editor/analysis_marks_panel.h"

#include "app/ui/app_dialog.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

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

    QList<QWidget*> actions;
    QPushButton* deleteNode = nullptr;
    if (canDelete) {
        deleteNode = new QPushButton(QStringLiteral("Delete node"));
        actions.append(deleteNode);
    }
    auto* clear = new QPushButton(marks.size() == 1 ? QStringLiteral("Clear mark") : QStringLiteral("Clear marks"));
    actions.append(clear);
    QPushButton* extend = nullptr;
    if (extendReady) {
        extend = new QPushButton(QStringLiteral("Extend from code"));
        actions.append(extend);
    }

    AppDialogParts parts;
    parts.title = new QLabel(nodeTitle.trimmed().isEmpty() ? QStringLiteral("Marked by the analysis") : nodeTitle);
    parts.content = content;
    parts.actions = actions;
    parts.closable = true;
    auto* dialog = new AppDialog(std::move(parts), parent);
    dialog->setObjectName(QStringLiteral("analysis_marks_panel"));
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
