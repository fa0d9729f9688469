#pragma once
// The read-only dialog of everything attached to a node besides its text and style: link, tags,
// the attributes the user may see, detail and note. Its only action opens the link.

#include "app/model/map_node.h"
#include "app/ui/panel_size.h"
#include "app/ui/safe_links.h"

#include <QDialog>

class QScrollArea;

namespace tarnwell {

class ExpandToggleButton;
class ScrollEdgesNotifier;

// What the panel shows of a node.
struct NodePropertiesContent {
    std::optional<QString> link;
    QStringList tags;
    QList<NodeAttribute> attributes;
    std::optional<QString> detailHtml;
    std::optional<QString> noteHtml;

    bool isEmpty() const { return !link && tags.isEmpty() && attributes.isEmpty() && !detailHtml && !noteHtml; }
};
// Empty fields count as absent; reserved attributes are left out.
NodePropertiesContent propertiesContentOf(const MapNode& node);

// Collapsed: 40 px from the window's sides and 24 px from its top and bottom, at most 520 px wide
// and as tall as a side panel may be (at least 400, 0.8 of the window). Expanded: the whole window.
PanelConstraints nodePropertiesConstraints(QSize window, bool expanded);

// Opens web and mail links when the platform can; everything else is ignored without a word.
void openPropertiesLink(const QString& link, const UrlOpener& opener);

class NodePropertiesPanel : public QDialog {
    Q_OBJECT
public:
    NodePropertiesPanel(const MapNode& node, QWidget* parent, UrlOpener opener = platformUrlOpener());
    ~NodePropertiesPanel() override;

    bool isEmptyState() const { return empty_; }
    bool expanded() const { return expanded_; }
    void onExpandToggle(bool expanded);

private:
    void buildEmptyState();
    void buildFullPanel(const MapNode& node, const NodePropertiesContent& content);
    void applySize();

    UrlOpener opener_;
    bool empty_ = false;
    bool expanded_ = false;
    ScrollEdgesNotifier* edges_ = nullptr;
    ExpandToggleButton* expandToggle_ = nullptr;
};

// Shows the panel over `parent`'s window.
NodePropertiesPanel* openNodePropertiesPanel(QWidget* parent, const MapNode& node);

}  // namespace tarnwell
