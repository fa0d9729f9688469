#pragma once
// The Find papers panel: papers of the local index related to one node, found without a model.
// Every search opens the data set afresh; closing the panel mid-search leaves the search nothing
// to touch.

#include "app/papers/find_papers.h"
#include "app/papers/paper_services.h"
#include "app/ui/framed_dialog.h"
#include "app/ui/panel_size.h"

#include <QDialog>
#include <QPointer>

#include <exception>
#include <optional>
#include <variant>

class QLabel;
class QVBoxLayout;

namespace tarnwell {

class ExpandToggleButton;
class ProviderScope;

// Collapsed: 40 px from the window's sides and 24 px from its top and bottom, at most 560 wide and
// as tall as a side panel may be (at least 400, 0.8 of the window). Expanded: the whole window.
PanelConstraints paperSearchPanelConstraints(QSize window, bool expanded);

class PaperSearchPanel : public FramedDialog {
    Q_OBJECT
public:
    PaperSearchPanel(ProviderScope& scope, QList<GroundingQuery> queries, QWidget* parent);

    bool expanded() const { return expanded_; }
    void setExpanded(bool expanded);
    // Starts a search over the queries; the one before is dropped.
    void runSearch();

private:
    struct Running {};
    struct Unavailable {};  // no download host: nothing was tried
    using SearchState = std::variant<Running, Unavailable, QList<PaperHit>, std::exception_ptr>;

    QCoro::Task<> search(int generation);
    void showBody();
    void applySize();
    QString firstQuery() const;

    QPointer<ProviderScope> scope_;
    QList<GroundingQuery> queries_;
    std::optional<SearchState> search_;  // none: no search was started
    std::optional<QUrl> downloadBase_;
    int generation_ = 0;
    bool expanded_ = false;
    ExpandToggleButton* expandToggle_;
    QVBoxLayout* bodyLayout_;
    QWidget* body_ = nullptr;
};

// Shows the panel over `parent`'s window.
PaperSearchPanel* openPaperSearchPanel(ProviderScope& scope, QWidget* parent, QList<GroundingQuery> queries);

}  // namespace tarnwell
