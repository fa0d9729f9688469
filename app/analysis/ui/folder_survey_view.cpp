/*
 * Builds a panel in one of three states, chosen once in the constructor: refused, still reading,
 * or surveyed. The panel has no way to change state afterwards, so a new result needs a new
 * widget. In the surveyed state, a button and a hidden list are added when there are skipped
 * entries to explain, and toggle() keeps the two in step.
 */
#include "app/analysis/ui/folder_survey_view.h"

#include "app/analysis/project/folder_survey_texts.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/busy_spinner_widget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// Without a colour the label keeps the palette it inherits. The palette is copied, changed in one
// role and set again, so the other roles stay as they were.
QLabel* line(const QString& key, const QString& text, QWidget* parent, std::optional<QColor> colour = std::nullopt) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(key);
    label->setWordWrap(true);
    if (colour) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, *colour);
        label->setPalette(palette);
    }
    return label;
}

}  // namespace

FolderSurveyLine::FolderSurveyLine(std::optional<FolderSurvey> survey, std::optional<QString> refusal, QWidget* parent)
    : QFrame(parent) {
    setObjectName(QStringLiteral("ca_repo_summary"));
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    // A refusal wins even when a survey is also given, and a missing survey counts as reading only
    // when there is no refusal.
    if (refusal) {
        column->addWidget(line(QStringLiteral("ca_repo_refused"), surveyRefusalText(*refusal), this, errorColour(palette())));
        return;
    }
    if (!survey) {
        auto* row = new QHBoxLayout;
        row->addWidget(new BusySpinner(16, this));
        row->addWidget(line(QStringLiteral("ca_repo_reading"), QStringLiteral("Reading the folder…"), this), 1);
        column->addLayout(row);
        return;
    }
    QLabel* headline = line(QStringLiteral("ca_repo_headline"), surveyHeadline(survey->summary), this);
    QFont bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    column->addWidget(headline);
    column->addWidget(line(QStringLiteral("ca_repo_totals"), surveyTotals(survey->summary), this));
    if (survey->summary.truncated)
        column->addWidget(line(QStringLiteral("ca_repo_truncated"), surveyTruncatedText(), this, errorColour(palette())));
    const QStringList explanations = skippedExplanations(*survey);
    // From here on both pointers are set; on every earlier return they stay null. toggle() uses
    // them unchecked, which holds because it is connected only to the expander's own click.
    if (explanations.isEmpty()) return;
    expander_ = new QToolButton(this);
    expander_->setObjectName(QStringLiteral("ca_skipped_expander"));
    expander_->setCheckable(true);
    expander_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    expander_->setArrowType(Qt::RightArrow);
    expander_->setText(skippedExpanderText(survey->summary));
    connect(expander_, &QToolButton::clicked, this, &FolderSurveyLine::toggle);
    column->addWidget(expander_);
    list_ = new QWidget(this);
    list_->setObjectName(QStringLiteral("ca_skipped_list"));
    auto* items = new QVBoxLayout(list_);
    items->setContentsMargins(16, 0, 0, 0);
    for (const QString& explanation : explanations) items->addWidget(line(QString(), explanation, list_));
    // Hidden explicitly, as a child would otherwise appear together with its parent.
    list_->hide();
    column->addWidget(list_);
}

void FolderSurveyLine::toggle() {
    expanded_ = !expanded_;
    // A checkable button has already flipped itself when clicked arrives; this ties its state to
    // expanded_. setChecked emits toggled but not clicked, so it does not call back into this
    // method.
    expander_->setChecked(expanded_);
    expander_->setArrowType(expanded_ ? Qt::DownArrow : Qt::RightArrow);
    list_->setVisible(expanded_);
}

}  // namespace tarnwell
