#pragma once
// The page where a code analysis begins: the project folder and what it holds, earlier maps made
// from it, the lens, depth and map language, the model, and Analyse. A started run closes the page
// and its map opens in the editor.

#include "app/analysis/ui/analysis_setup_state.h"
#include "app/ui/framed_dialog.h"
#include "app/ui/panel_size.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tarnwell {

class DepthField;
class EndpointReachNoticeWidget;
class ExpandToggleButton;
class LensChooser;
class MapLanguageField;
class ProjectFolderFieldState;

// At most 688 wide; as tall as a side panel may be (0.9 of the window, at most 960); the whole
// window when expanded.
PanelConstraints analysisSetupConstraints(QSize window, bool expanded);

class AnalysisSetupDialog : public FramedDialog {
    Q_OBJECT
public:
    AnalysisSetupDialog(ProviderScope& scope, QWidget* parent);
    ~AnalysisSetupDialog() override;

    AnalysisSetupState& state() { return *state_; }
    // The map to open once the dialog has closed: the one a start or an earlier-analysis action
    // made or chose, with its title.
    const std::optional<std::pair<QString, QString>>& mapToOpen() const { return mapToOpen_; }

    // Refused while the runtime set-up shown in the page still runs.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void applySize();
    bool shownExpanded() const;
    // Replaces what the slot shows when the signature of its content changed.
    void fill(QVBoxLayout* slot, QString& shown, const QString& signature, const std::function<QWidget*()>& make);

    QPointer<ProviderScope> scope_;
    std::unique_ptr<AnalysisSetupState> state_;
    std::unique_ptr<ProjectFolderFieldState> folderField_;
    std::optional<std::pair<QString, QString>> mapToOpen_;
    ExpandToggleButton* expandToggle_;
    LensChooser* lenses_;
    DepthField* depth_;
    MapLanguageField* language_;
    EndpointReachNoticeWidget* sendNotice_;
    QLabel* estimate_;
    QLabel* startProblem_;
    QPushButton* stop_;
    QPushButton* analyse_;
    QWidget* close_;
    QWidget* actionRow_;
    // Everything the page asks for; kept, hidden, while the runtime set-up shows in its place.
    QWidget* form_;
    QVBoxLayout* provisioningSlot_;
    QVBoxLayout* surveySlot_;
    QVBoxLayout* subprojectSlot_;
    QVBoxLayout* earlierSlot_;
    QVBoxLayout* modelSlot_;
    QVBoxLayout* blockedSlot_;
    QString provisioningShown_;
    QString surveyShown_;
    QString subprojectShown_;
    QString earlierShown_;
    QString modelShown_;
    QString blockedShown_;
    bool sizedOnce_ = false;
};

// Lets the library open the set-up page; a started analysis opens its map in the editor.
void installAnalysisSetup(ProviderScope& scope);

}  // namespace tarnwell
