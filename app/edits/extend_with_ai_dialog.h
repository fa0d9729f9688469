#pragma once
// The two "Extend with AI" dialogs, one for a sheet of a map and one for a node. Both show the same
// state (ExtendDialogState): they start the run by themselves once the settings are loaded and the
// model is free, show its progress, its failure or the changes the reply proposes, and apply them.

#include "app/edits/extend_dialog_state.h"
#include "app/ui/framed_dialog.h"
#include "app/ui/panel_size.h"

#include <QDialog>

#include <memory>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tarnwell {

class ExpandToggleButton;

// 320 to 680 wide, 40 from the window's sides and 24 from its top and bottom; the map dialog as tall
// as a side panel may be (480 to 740, 0.75 of the window), the node dialog 0.75 of the window within
// 480 to 740 but never more than the window less 64. Expanded: the whole window.
PanelConstraints extendDialogConstraints(QSize window, bool nodeDialog, bool expanded);

// What the body shows, first match wins.
enum class ExtendBody { modelBusy, failure, running, waiting, result };
ExtendBody extendBodyOf(const ExtendDialogFields& state, bool modelBlocked);

class ExtendWithAiDialog : public FramedDialog {
    Q_OBJECT
public:
    ExtendWithAiDialog(AiEditScreenServices services, ExtendTarget target, QWidget* parent);
    ~ExtendWithAiDialog() override;

    const std::shared_ptr<ExtendDialogState>& state() const { return state_; }
    ExtendBody shownBody() const { return shownBody_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void rebuildBody(ExtendBody body);
    QWidget* resultBody(const ExtendDialogFields& s);
    void startIfFree();
    void scrollToEndAfterFrame();
    void applySize();

    AiEditScreenServices services_;
    std::shared_ptr<ExtendDialogState> state_;
    ExtendBody shownBody_ = ExtendBody::waiting;
    QString shownKey_;
    bool sizedOnce_ = false;
    bool shownExpanded_ = false;
    ExpandToggleButton* expandToggle_;
    QScrollArea* bodyScroll_;
    QWidget* body_ = nullptr;
    QWidget* summary_;
    QLabel* summaryIcon_;
    QLabel* summaryText_;
    QPushButton* apply_;
    QWidget* applySpinner_;
};

class ExtendMapWithAiDialog : public ExtendWithAiDialog {
    Q_OBJECT
public:
    ExtendMapWithAiDialog(AiEditScreenServices services, MapDocument map, QString sheetId, QWidget* parent);
};

class ExtendNodeWithAiDialog : public ExtendWithAiDialog {
    Q_OBJECT
public:
    ExtendNodeWithAiDialog(AiEditScreenServices services, MapNode node, QList<MapNode> sheetNodes, MapDocument map,
                           QString sheetId, QWidget* parent);
};

}  // namespace tarnwell
