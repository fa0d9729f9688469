#pragma once
// What the survey of a project folder found, or why the folder cannot be analysed, with a list
// that explains every kind of skipped entry behind an expander.

#include "app/analysis/project/folder_survey.h"

#include <QFrame>

#include <optional>

class QToolButton;
class QWidget;

namespace tarnwell {

class FolderSurveyLine : public QFrame {
    Q_OBJECT
public:
    // No survey while the folder is being read.
    FolderSurveyLine(std::optional<FolderSurvey> survey, std::optional<QString> refusal, QWidget* parent = nullptr);

    bool expanded() const { return expanded_; }

private:
    void toggle();

    bool expanded_ = false;
    QToolButton* expander_ = nullptr;
    QWidget* list_ = nullptr;
};

}  // namespace tarnwell
