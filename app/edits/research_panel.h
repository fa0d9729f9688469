#pragma once
// "AI Research", the dialog in which the user asks a question about one node, watches the request,
// reads the note with its sources and the model that wrote it, and decides whether the reply
// replaces the node's note (ResearchPanelState runs the requests).

#include "app/edits/research_notes.h"
#include "app/ui/framed_dialog.h"
#include "app/ui/panel_size.h"

#include <QDialog>

#include <functional>
#include <memory>

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tarnwell {

class ExpandToggleButton;

// 320 to 620 wide, 40 from the window's sides and 24 from its top and bottom, as tall as a side panel
// may be (at least 440, 0.7 of the window, at most 700); expanded, the whole window.
PanelConstraints researchPanelConstraints(QSize window, bool expanded);

// "Replace existing note with this AI response?" with "Keep existing" and "Replace note": one row
// from 420 px of width, below that the question above the two buttons.
class ReplaceNotePrompt : public QWidget {
    Q_OBJECT
public:
    static constexpr int kOneRowWidth = 420;

    ReplaceNotePrompt(std::function<void()> keep, std::function<void()> replace, QWidget* parent = nullptr);
    bool isOneRow() const { return oneRow_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange(bool oneRow);

    bool oneRow_ = false;
    bool arranged_ = false;
    QLabel* question_;
    QPushButton* keep_;
    QPushButton* replace_;
    QGridLayout* grid_;
};

class ResearchPanel : public FramedDialog {
    Q_OBJECT
public:
    ResearchPanel(AiEditScreenServices services, MapNode node, ReflowContext reflow, QWidget* parent);
    ~ResearchPanel() override;

    const std::shared_ptr<ResearchPanelState>& state() const { return state_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void rebuildBody();
    void rebuildFooter();
    void ask();
    void copyReply();
    void applySize();

    AiEditScreenServices services_;
    std::shared_ptr<ResearchPanelState> state_;
    QList<DbAiContribution> contributions_;
    bool firstFrameDone_ = false;
    bool shownExpanded_ = false;
    QString bodyKey_;
    QString footerKey_;
    ExpandToggleButton* expandToggle_;
    QLineEdit* question_;
    QPushButton* askButton_;
    QWidget* askSpinner_;
    QWidget* busySlot_;
    QString shownBusy_;
    QLabel* status_;
    QLabel* modelChip_;
    QPushButton* copy_;
    QScrollArea* bodyScroll_;
    QWidget* footer_;
};

}  // namespace tarnwell
