#pragma once
// The search bar that floats at the top of the map canvas: the query field, clear, the "k/n"
// counter, previous and next, and under them the progress, the status line, "Details" and "Cancel".
// It holds no state of its own: the canvas gives it the state to show and its five actions.
// Escape in the field clears the query, or, when there is none, hands the keys back to the canvas;
// it never reaches the screen, where it would leave the map.

#include "app/search/node_search_bar.h"

#include <QFrame>

#include <functional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace tarnwell {

struct NodeSearchActions {
    std::function<void(const QString&)> submit;
    std::function<void()> clear;
    std::function<void()> previous;
    std::function<void()> next;
    std::function<void()> cancel;
    // Opens the index progress details.
    std::function<void()> details;
};

class NodeSearchBar : public QFrame {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 680;

    NodeSearchBar(QLineEdit* field, NodeSearchActions actions, QWidget* parent = nullptr);
    // Shows the state; the field is set to the query when they differ.
    void showState(const SemanticSearchState& state, const EmbeddingTaskStatus& task);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* field_;
    NodeSearchActions actions_;
    QToolButton* clear_;
    QLabel* counter_;
    QToolButton* previous_;
    QToolButton* next_;
    QWidget* secondRow_;
    QProgressBar* progress_;
    QLabel* status_;
    QPushButton* details_;
    QPushButton* cancel_;
};

}  // namespace tarnwell
