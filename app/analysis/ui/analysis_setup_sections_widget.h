#pragma once
// The sections of the analysis set-up page. Each shows the value it is given and reports a choice
// through its callback; the page's state holds the values.

#include "app/analysis/engine/run_limits.h"
#include "app/analysis/engine/run_standing.h"
#include "app/analysis/project/analysis_config.h"
#include "app/analysis/project/workspace_detection.h"

#include <QFrame>

#include <functional>
#include <memory>
#include <optional>

class QButtonGroup;
class QComboBox;
class QGridLayout;
class QLabel;
class QRadioButton;

namespace tarnwell {

class RuntimeProvisioner;

// A card or row chosen by a click anywhere on it, with a radio mark at its start.
class ChoiceCard : public QFrame {
    Q_OBJECT
public:
    ChoiceCard(QWidget* content, std::function<void()> onChoose, QWidget* parent = nullptr);
    void setSelected(bool selected);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QRadioButton* mark_;
    std::function<void()> onChoose_;
};

// "What to map": two rows of two tiles from 480 wide, else one column.
class LensChooser : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTwoColumnWidth = 480;
    LensChooser(AnalysisLens chosen, std::function<void(AnalysisLens)> onChoose, QWidget* parent = nullptr);
    void setChosen(AnalysisLens chosen);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange(bool twoColumns);

    QList<ChoiceCard*> tiles_;
    QGridLayout* grid_;
    std::optional<bool> twoColumns_;
};

class DepthField : public QWidget {
    Q_OBJECT
public:
    DepthField(std::function<void(AnalysisDepth)> onChoose, QWidget* parent = nullptr);
    void show(AnalysisLens lens, AnalysisDepth depth);

private:
    QButtonGroup* segments_;
    QLabel* meaning_;
    QLabel* note_;
};

class MapLanguageField : public QWidget {
    Q_OBJECT
public:
    MapLanguageField(std::function<void(QString)> onChoose, QWidget* parent = nullptr);
    // A name outside the list shows the first one; the choice is not reported.
    void show(const QString& language);

private:
    QComboBox* dropDown_;
};

// The model's status, its note and detail, and a button per action.
QWidget* modelSection(const AnalysisModelStatus& status, std::function<void(AnalysisModelAction)> onAction);

// The runtime's set-up shown inside the page while it gets the model, and the note that the page
// comes back afterwards; onClose leaves it for the form.
QWidget* provisioningView(std::shared_ptr<RuntimeProvisioner> provisioner, const QString& model,
                          const QString& baseUrl, std::function<void()> onClose);

// The projects inside the folder, the whole folder first; onChoose gets none for the whole folder.
QWidget* subprojectChooser(const QList<WorkspaceProject>& projects, qint64 wholeFolderSourceFiles,
                           const std::optional<WorkspaceProject>& chosen,
                           std::function<void(std::optional<WorkspaceProject>)> onChoose);

struct EarlierAnalysesActions {
    std::function<void()> open;
    std::function<void()> analyseAgain;
    std::function<void()> addLens;
    std::function<void()> separate;
};
// The newest map made from the folder and what can be done with it.
QWidget* earlierAnalysesPanel(const AnalysedMap& entry, AnalysisLens chosenLens, int furtherMaps, bool starting,
                              const EarlierAnalysesActions& actions);

}  // namespace tarnwell
