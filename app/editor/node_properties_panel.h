#pragma once
// The read-only dialog of everything attached to a node besides its text and style: link, evidence, tags,
// the attributes the user may see, detail, note and the AI's contributions. Its actions open the link
// and hand over to the node's research panel.

#include "app/core/clock.h"
#include "app/db/map_database.h"
#include "app/editor/commands/node_field_command.h"
#include "app/model/map_node.h"
#include "app/ui/framed_dialog.h"
#include "app/ui/panel_size.h"
#include "app/gui/desktop_links.h"

#include <QDialog>
#include <QPointer>

class QPropertyAnimation;
class QScrollArea;
class QVBoxLayout;

namespace tarnwell {

class ExpandToggleButton;
class ProjectFolderOfMap;
class ProviderScope;
class ScrollEdgesNotifier;

// What the panel shows of a node.
struct NodePropertiesContent {
    std::optional<QString> link;
    // The evidence attribute's text, only when it names at least one file.
    std::optional<QString> evidence;
    QStringList tags;
    QList<NodeAttribute> attributes;
    std::optional<QString> detailHtml;
    std::optional<QString> noteHtml;

    bool isEmpty() const {
        return !link && !evidence && tags.isEmpty() && attributes.isEmpty() && !detailHtml && !noteHtml;
    }
};
// Empty fields count as absent; reserved attributes are left out.
NodePropertiesContent propertiesContentOf(const MapNode& node);

// Collapsed: 40 px from the window's sides and 24 px from its top and bottom, at most 520 px wide
// and as tall as a side panel may be (at least 400, 0.8 of the window). Expanded: the whole window.
PanelConstraints nodePropertiesConstraints(QSize window, bool expanded);

// Opens web and mail links when the platform can; everything else is ignored without a word.
void openPropertiesLink(const QString& link, const UrlOpener& opener);

// Where the panel finds the node's AI contributions and its research panel; without a scope it shows
// neither.
struct NodePropertiesSources {
    ProviderScope* scope = nullptr;
    QString mapId;
    ReflowContext reflow;
    // Opened from the node's AI badge: the contributions section shows even when empty.
    bool showContributions = false;
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
};

class NodePropertiesPanel : public FramedDialog {
    Q_OBJECT
public:
    NodePropertiesPanel(const MapNode& node, QWidget* parent, UrlOpener opener = platformUrlOpener(),
                        NodePropertiesSources sources = {});
    ~NodePropertiesPanel() override;

    bool isEmptyState() const { return empty_; }
    bool expanded() const { return expanded_; }
    void onExpandToggle(bool expanded);
    // Closes the panel, then opens the node's research panel over the editor.
    void openResearch();
    // The scroll that brings the AI contributions into view, while it runs.
    QPropertyAnimation* contributionsScroll() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void buildEmptyState(QVBoxLayout* outer);
    void buildFullPanel(QVBoxLayout* outer, const NodePropertiesContent& content);
    void applySize();
    void scrollToContributionsAfterFrame();

    MapNode node_;
    UrlOpener opener_;
    NodePropertiesSources sources_;
    QList<DbAiContribution> contributions_;
    QWidget* content_ = nullptr;
    bool empty_ = false;
    bool expanded_ = false;
    ScrollEdgesNotifier* edges_ = nullptr;
    ExpandToggleButton* expandToggle_ = nullptr;
    QScrollArea* body_ = nullptr;
    QWidget* contributionsSection_ = nullptr;
    QPointer<QPropertyAnimation> contributionsScroll_;
    std::shared_ptr<ProjectFolderOfMap> projectFolder_;
};

// Shows the panel over `parent`'s window.
NodePropertiesPanel* openNodePropertiesPanel(QWidget* parent, const MapNode& node, NodePropertiesSources sources = {});

}  // namespace tarnwell
