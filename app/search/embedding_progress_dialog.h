#pragma once
// "Embedding progress": the index task's phase, progress, elapsed and remaining time, label and
// error, and "Cancel indexing" while the task may be cancelled. It follows the task as it changes.

#include "app/search/semantic_index_task.h"
#include "app/ui/framed_dialog.h"

#include <QDialog>
#include <QFrame>

#include <functional>

class QGridLayout;

namespace tarnwell {

class EmbeddingProgressDialog : public FramedDialog {
    Q_OBJECT
public:
    // `cancel` is the opener's cancel (the editor passes the search's); the dialog closes after it.
    EmbeddingProgressDialog(std::shared_ptr<SemanticIndexTaskNotifier> task, std::function<void()> cancel,
                            QWidget* parent = nullptr);
    // Shows the task's status (also once a second for the clock): the rows are made again only
    // when which of them show changes, else their texts follow.
    void refresh();

private:
    std::shared_ptr<SemanticIndexTaskNotifier> task_;
    std::function<void()> cancel_;
    QWidget* rows_ = nullptr;
    int shownRows_ = -1;
};

// The compact card of the AI provider settings page; hidden while the task is idle.
class EmbeddingTaskCard : public QFrame {
    Q_OBJECT
public:
    explicit EmbeddingTaskCard(std::shared_ptr<SemanticIndexTaskNotifier> task, QWidget* parent = nullptr);
    // The body is made again only when the phase or which of its parts show changes.
    void refresh();

private:
    std::shared_ptr<SemanticIndexTaskNotifier> task_;
    QWidget* body_ = nullptr;
    int shownParts_ = -1;
};

}  // namespace tarnwell
