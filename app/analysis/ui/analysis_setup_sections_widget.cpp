/*
 * Builds the sections of the analysis set-up page from values it is given and hands the user's
 * choices back through callbacks. A click on a card, depth segment, language or action button runs
 * the callback; a ChoiceCard does not mark itself, so its owner has to bring the new value back
 * through setSelected, setChosen or a rebuilt section. LensChooser, DepthField and
 * MapLanguageField are updated in place, while the free functions return a new widget for one set
 * of values. Callbacks are copied into the widgets, because they run after the building call has
 * returned.
 */
#include "app/analysis/ui/analysis_setup_sections_widget.h"

#include "app/analysis/engine/analysis_actions.h"
#include "app/analysis/ui/analysis_menu.h"
#include "app/analysis/ui/analysis_setup_texts.h"
#include "app/runtimes/runtime_setup_panel.h"
#include "app/settings/code_analysis_defaults.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/app_dialog.h"
#include "app/ui/panel_header_widget.h"
#include "app/ui/themed_icon.h"
#include "app/ui/wrap_layout_widget.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// Qt style sheets write the :: of a namespace as --, so these selectors stop matching if the class
// or the namespace is renamed. %1 is the corner radius; the second rule applies while the dynamic
// property "selected" is true.
constexpr char kCardStyle[] =
    "tarnwell--ChoiceCard { border: 1px solid palette(mid); border-radius: %1px; }"
    "tarnwell--ChoiceCard[selected=\"true\"] { border: 2px solid palette(highlight);"
    " background: palette(alternate-base); }";

// Only the weight changes, on a copy of the label's own font, so family and size stay as
// plainLabel left them.
QLabel* boldLabel(const QString& text, const QString& key = {}) {
    QLabel* label = plainLabel(text, key);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

// For names of unknown length: with the Ignored policy and no minimum width the layout disregards
// how wide the text is, so a long name is cut off instead of widening the page.
QLabel* oneLine(const QString& text, const QString& key = {}) {
    QLabel* label = plainLabel(text, key);
    label->setWordWrap(false);
    label->setMinimumWidth(0);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

// A line icon before a title, in one row.
QWidget* iconTitleRow(const QString& icon, QLabel* title) {
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    line->addWidget(iconLabel(icon, 18));
    line->addWidget(title, 1);
    return row;
}

// The levels are joined in their listed order, so levels A, B and C read "A › B › C", in the muted
// placeholder colour.
QWidget* lensTileContent(AnalysisLens lens) {
    const LensInfo& info = lensInfoOf(lens);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(iconTitleRow(info.icon, boldLabel(info.title)));
    column->addWidget(plainLabel(info.blurb, {}));
    QStringList levels(info.levels.begin(), info.levels.end());
    QLabel* chain = plainLabel(levels.join(QStringLiteral(" \u203a ")), {});
    chain->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(chain);
    return content;
}

// Only builds the button; modelSection connects the click. It uses the result without a null test,
// so an action added to the enum needs a case here: the nullptr at the end is reached by a value
// that none of the cases handles.
QPushButton* modelActionButton(AnalysisModelAction action, const AnalysisModelStatus& status) {
    switch (action) {
    case AnalysisModelAction::getModel: {
        QPushButton* button = filledButton(status.actionLabel.value_or(QStringLiteral("Get the model")),
                                           QStringLiteral("ca_btn_get_model"));
        // Qt makes push buttons inside a dialog auto-default, which lets Enter press them. With
        // both flags off, Enter does not start fetching the model.
        button->setAutoDefault(false);
        button->setDefault(false);
        return button;
    }
    case AnalysisModelAction::openSettings: {
        auto* button = new QPushButton(QStringLiteral("Open Settings"));
        button->setObjectName(QStringLiteral("ca_btn_open_ai_settings"));
        return button;
    }
    case AnalysisModelAction::checkAgain:
        return textButton(QStringLiteral("Check again"), QStringLiteral("ca_btn_check_model"));
    case AnalysisModelAction::showDownloads: {
        auto* button = new QPushButton(QStringLiteral("Show downloads"));
        button->setObjectName(QStringLiteral("ca_btn_show_downloads"));
        return button;
    }
    }
    return nullptr;
}

// Waiting states, whose detail text keeps its normal colour in modelSection. An empty optional
// equals none of them, so a detail that comes without a problem is not quiet.
bool quietProblem(const std::optional<AnalysisModelProblem>& problem) {
    return problem == AnalysisModelProblem::settingsLoading || problem == AnalysisModelProblem::checking ||
           problem == AnalysisModelProblem::downloading;
}

// The action is copied into the connection, so the caller's struct may go away once the panel is
// built. An empty action gives a button whose click does nothing.
QPushButton* panelButton(const QString& label, const QString& key, bool enabled, const std::function<void()>& action) {
    QPushButton* button = textButton(label, key);
    button->setEnabled(enabled);
    QObject::connect(button, &QPushButton::clicked, button, [action] {
        if (action) action();
    });
    return button;
}

}  // namespace

// The card takes over the content through its layout. It starts unselected, and that first
// setSelected call is also what gives it its border.
ChoiceCard::ChoiceCard(QWidget* content, std::function<void()> onChoose, QWidget* parent)
    : QFrame(parent), onChoose_(std::move(onChoose)) {
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(48);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(10);
    mark_ = new QRadioButton;
    // The mark only displays the state. Mouse events pass through it to the card, so a click on
    // the mark counts as a click on the card and cannot toggle the mark by itself; without focus
    // the keyboard cannot toggle it either.
    mark_->setAttribute(Qt::WA_TransparentForMouseEvents);
    mark_->setFocusPolicy(Qt::NoFocus);
    row->addWidget(mark_, 0, Qt::AlignTop);
    row->addWidget(content, 1);
    setSelected(false);
}

// Each mark is the only radio button directly inside its card, so Qt does not uncheck the marks of
// other cards: the owner has to call this on every card of a group.
void ChoiceCard::setSelected(bool selected) {
    mark_->setChecked(selected);
    setProperty("selected", selected);
    // Qt does not match property selectors again when a dynamic property changes, so the sheet is
    // set anew after the property. Without this the border would stay in its former state.
    setStyleSheet(QString::fromLatin1(kCardStyle).arg(10));
}

// Chooses on release, and only if the pointer is still over the card, so a press can be taken back
// by dragging off it. Other mouse buttons choose nothing.
void ChoiceCard::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onChoose_) onChoose_();
}

// The tiles are made once and kept; later changes only move or mark them. onChoose is called
// without a test, so it must not be empty.
LensChooser::LensChooser(AnalysisLens chosen, std::function<void(AnalysisLens)> onChoose, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("ca_lens_list"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new PanelSectionLabel(QStringLiteral("What to map")));
    grid_ = new QGridLayout;
    grid_->setSpacing(8);
    column->addLayout(grid_);
    for (AnalysisLens lens : {AnalysisLens::architecture, AnalysisLens::features, AnalysisLens::datamodel,
                              AnalysisLens::techstack}) {
        auto* tile = new ChoiceCard(lensTileContent(lens), [onChoose, lens] { onChoose(lens); });
        tile->setObjectName(QStringLiteral("ca_lens_") + name(lens));
        tiles_ << tile;
    }
    // Puts the tiles into the grid for the first time. twoColumns_ is still empty here and equals
    // neither true nor false, so the early return in arrange() is not taken.
    arrange(true);
    setChosen(chosen);
}

// A tile's index is compared with the number of the enum value, so the order of the list in the
// constructor has to match the values of AnalysisLens. If the two differ, the wrong tile is
// marked.
void LensChooser::setChosen(AnalysisLens chosen) {
    for (int i = 0; i < tiles_.size(); ++i) tiles_[i]->setSelected(i == int(chosen));
}

// At a width of 480 the tiles stand in two columns, at 479 in one.
void LensChooser::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange(width() >= kTwoColumnWidth);
}

// Returns at once when the number of columns stays the same, so a resize within one range does not
// rebuild the grid. removeWidget only takes a tile out of the layout; the tile itself lives on.
void LensChooser::arrange(bool twoColumns) {
    if (twoColumns_ == twoColumns) return;
    twoColumns_ = twoColumns;
    for (ChoiceCard* tile : tiles_) grid_->removeWidget(tile);
    const int columns = twoColumns ? 2 : 1;
    // With two columns tile 2 goes to row 1, column 0, and tile 3 to row 1, column 1; with one
    // column they go to rows 2 and 3.
    for (int i = 0; i < tiles_.size(); ++i) grid_->addWidget(tiles_[i], i / columns, i % columns);
    // The second column must lose its stretch in the one-column layout, or it would go on taking
    // half of the width while empty.
    for (int c = 0; c < 2; ++c) grid_->setColumnStretch(c, c < columns ? 1 : 0);
}

// Each segment's button id is the number of its depth. The click handler turns the id back into a
// depth, and show() finds the segment by it.
DepthField::DepthField(std::function<void(AnalysisDepth)> onChoose, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new PanelSectionLabel(QStringLiteral("Depth")));
    auto* choice = new QWidget;
    choice->setObjectName(QStringLiteral("ca_depth"));
    auto* row = new QHBoxLayout(choice);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    segments_ = new QButtonGroup(this);
    segments_->setExclusive(true);
    for (AnalysisDepth depth : kSetupDepths) {
        auto* segment = new QPushButton(depthLabel(depth));
        segment->setObjectName(QStringLiteral("ca_depth_") + name(depth));
        segment->setCheckable(true);
        segments_->addButton(segment, int(depth));
        row->addWidget(segment, 1);
    }
    // idClicked comes from clicks only, so the setChecked calls in show() are not reported as
    // choices.
    connect(segments_, &QButtonGroup::idClicked, this, [onChoose](int id) { onChoose(AnalysisDepth(id)); });
    column->addWidget(choice);
    meaning_ = plainLabel({}, QStringLiteral("ca_depth_meaning"));
    column->addWidget(meaning_);
    note_ = plainLabel({}, QStringLiteral("ca_depth_note"));
    column->addWidget(note_);
}

// Shows the depth that effectiveDepth gives for this lens, which may differ from the stored one,
// so it has to be called again whenever the lens or the depth changes. The stored choice is not
// altered.
void DepthField::show(AnalysisLens lens, AnalysisDepth depth) {
    const AnalysisDepth shown = effectiveDepth(depth, lens);
    QStringList notes;
    for (AnalysisDepth each : kSetupDepths) {
        QAbstractButton* segment = segments_->button(int(each));
        const std::optional<QString> cap = depthCapNote(each, lens);
        segment->setToolTip(cap.value_or(depthMeaning(each, lens)));
        segment->setEnabled(!depthGivesNothingMore(each, lens));
        // The exclusive group ignores an attempt to uncheck its checked segment; that segment is
        // cleared when the shown one is checked.
        segment->setChecked(each == shown);
        if (cap) notes << *cap;
    }
    meaning_->setText(depthMeaning(shown, lens));
    // Cap notes of all depths are gathered, not just that of the shown one, so the line can
    // explain why another segment is limited. Without notes the label is hidden and takes no
    // space.
    note_->setText(notes.join(u' '));
    note_->setVisible(!notes.isEmpty());
}

MapLanguageField::MapLanguageField(std::function<void(QString)> onChoose, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new PanelSectionLabel(QStringLiteral("Map language")));
    dropDown_ = new QComboBox;
    dropDown_->setObjectName(QStringLiteral("ca_language_dropdown"));
    dropDown_->setAccessibleName(QStringLiteral("Map language"));
    dropDown_->addItems(mapLanguageNames());
    // activated comes only from a pick by the user, and also when the current entry is picked
    // again. Setting the index in show() therefore does not call onChoose.
    connect(dropDown_, &QComboBox::activated, this, [this, onChoose](int index) {
        const QString chosen = dropDown_->itemText(index);
        if (!chosen.isEmpty()) onChoose(chosen);
    });
    column->addWidget(dropDown_);
    column->addWidget(plainLabel(
        QStringLiteral("What the map is written in. Names from the code are kept as they are spelled there."), {}));
}

void MapLanguageField::show(const QString& language) {
    // findText gives -1 for an unknown name, which would leave the box blank; std::max turns it
    // into index 0.
    dropDown_->setCurrentIndex(std::max(0, dropDown_->findText(language)));
}

// The provisioner is shared with the page's state, which watches the same object, so the panel
// shows the very set-up that the state is waiting for.
QWidget* provisioningView(std::shared_ptr<RuntimeProvisioner> provisioner, const QString& model,
                          const QString& baseUrl, std::function<void()> onClose) {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("ca_provisioning"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new RuntimeSetupPanel(std::move(provisioner), model, baseUrl, std::move(onClose)));
    column->addWidget(plainLabel(QStringLiteral("When this is done you are back at the set-up, with the folder "
                                                    "and choices as you left them."),
                                     QStringLiteral("ca_provision_body")));
    return view;
}

// Built anew for each status. The note, the detail and the row of buttons are left out when the
// status has none, and the buttons keep the order of status.actions.
QWidget* modelSection(const AnalysisModelStatus& status, std::function<void(AnalysisModelAction)> onAction) {
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("ca_model_row"));
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new PanelSectionLabel(QStringLiteral("Model")));
    column->addWidget(boldLabel(status.title, QStringLiteral("ca_model")));
    if (status.note) column->addWidget(plainLabel(*status.note, QStringLiteral("ca_model_note")));
    if (!status.detail.isEmpty()) {
        QLabel* detail = plainLabel(status.detail, QStringLiteral("ca_model_status"));
        if (!quietProblem(status.problem)) keepTextColour(detail, errorColour);
        column->addWidget(detail);
    }
    if (!status.actions.isEmpty()) {
        auto* buttons = new QWidget;
        auto* wrap = new WrapLayout(8, 8, buttons);
        wrap->setContentsMargins(0, 4, 0, 0);
        for (AnalysisModelAction action : status.actions) {
            QPushButton* button = modelActionButton(action, status);
            QObject::connect(button, &QPushButton::clicked, button, [onAction, action] { onAction(action); });
            wrap->addWidget(button);
        }
        column->addWidget(buttons);
    }
    return section;
}

// Exactly one project or the whole folder is meant to be marked: an empty chosen marks the whole
// folder, otherwise the card with the same path is marked.
QWidget* subprojectChooser(const QList<WorkspaceProject>& projects, qint64 wholeFolderSourceFiles,
                           const std::optional<WorkspaceProject>& chosen,
                           std::function<void(std::optional<WorkspaceProject>)> onChoose) {
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("ca_subproject_list"));
    box->setStyleSheet(QStringLiteral("#ca_subproject_list { border: 1px solid palette(mid); border-radius: 8px; }"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(4);
    column->addWidget(
        iconTitleRow(QStringLiteral("folder"), boldLabel(QStringLiteral("Several projects in this folder"))));
    column->addWidget(plainLabel(QStringLiteral("Analyse one of them on its own, or the whole folder as one map."), {}));
    // Captures by reference because it is used only while this function runs. The callbacks given
    // to it are kept by the cards and so capture onChoose and the project by value.
    const auto option = [&](const QString& key, const QString& title, const QString& detail, bool selected,
                            std::function<void()> choose) {
        auto* text = new QWidget;
        auto* lines = new QVBoxLayout(text);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(2);
        lines->addWidget(oneLine(title));
        QLabel* detailLabel = plainLabel(detail, {});
        // Caps the detail at two lines of text, so with a line spacing of 16 it is at most 32 high
        // and a long detail cannot stretch its card.
        detailLabel->setMaximumHeight(2 * detailLabel->fontMetrics().lineSpacing());
        lines->addWidget(detailLabel);
        auto* row = new ChoiceCard(text, std::move(choose));
        row->setObjectName(key);
        row->setSelected(selected);
        column->addWidget(row);
    };
    option(QStringLiteral("ca_subproject_whole"), QStringLiteral("The whole folder"),
           sourceFileCountText(wholeFolderSourceFiles), !chosen, [onChoose] { onChoose(std::nullopt); });
    // first() needs a count no larger than the list, hence the minimum with its size. Projects
    // beyond kListedSubprojects get no card; the note below is asked for with the full count.
    for (const WorkspaceProject& project : projects.first(std::min<qsizetype>(projects.size(), kListedSubprojects)))
        option(QStringLiteral("ca_subproject_") + project.path, subprojectName(project), subprojectDetail(project),
               chosen && chosen->path == project.path, [onChoose, project] { onChoose(project); });
    if (const std::optional<QString> note = subprojectsNotListedNote(projects.size()))
        column->addWidget(plainLabel(*note, QStringLiteral("ca_subproject_not_listed")));
    return box;
}

// While a start is under way the four buttons are disabled together, so a second action cannot be
// begun from here.
QWidget* earlierAnalysesPanel(const AnalysedMap& entry, AnalysisLens chosenLens, int furtherMaps, bool starting,
                              const EarlierAnalysesActions& actions) {
    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("ca_existing_map_notice"));
    panel->setStyleSheet(
        QStringLiteral("#ca_existing_map_notice { border: 1px solid palette(mid); border-radius: 8px; }"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(12, 12, 12, 8);
    column->addWidget(boldLabel(QStringLiteral("\u2139 You already analysed this folder")));
    column->addWidget(plainLabel(earlierAnalysisDetail(entry, furtherMaps, QLocale()),
                                     QStringLiteral("ca_existing_map_detail")));
    // A lens can be added only if the map still lacks it. Otherwise a line says so and just the
    // add-lens button is disabled; opening, re-analysing and a separate map do not depend on the
    // lens.
    const bool lensLeft = remainingLenses(entry.overview).contains(chosenLens);
    if (!lensLeft) column->addWidget(plainLabel(sheetExistsMessage(chosenLens), QStringLiteral("ca_existing_lens_taken")));
    auto* buttons = new QWidget;
    auto* wrap = new WrapLayout(4, 4, buttons);
    wrap->setContentsMargins(0, 0, 0, 0);
    wrap->addWidget(panelButton(QStringLiteral("Create a separate map"), QStringLiteral("ca_existing_separate"),
                                !starting, actions.separate));
    wrap->addWidget(panelButton(QStringLiteral("Open it"), QStringLiteral("ca_existing_open"), !starting, actions.open));
    wrap->addWidget(panelButton(QStringLiteral("Analyse the ") + lensInfoOf(chosenLens).title + QStringLiteral(" lens"),
                                QStringLiteral("ca_existing_add_lens"), !starting && lensLeft, actions.addLens));
    QPushButton* again = filledButton(QStringLiteral("Re-analyse project"), QStringLiteral("ca_existing_reanalyse"));
    again->setAutoDefault(false);
    again->setDefault(false);
    again->setEnabled(!starting);
    // The one action is copied out of the struct, which is only borrowed for this call.
    QObject::connect(again, &QPushButton::clicked, again, [action = actions.analyseAgain] {
        if (action) action();
    });
    wrap->addWidget(again);
    auto* end = new QHBoxLayout;
    end->addStretch(1);
    end->addWidget(buttons);
    column->addLayout(end);
    return panel;
}

}  // namespace tarnwell
