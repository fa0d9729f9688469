/*
 * A line edit that ends exactly once, by commit or by cancel, and then emits its finished signal.
 */
#include "app/editor/node_rename_editor_widget.h"

#include <QKeyEvent>

namespace tarnwell {

NodeRenameEditor::NodeRenameEditor(const QString& nodeId, const QString& text,
                                   std::function<void(const QString&)> onCommit, QWidget* parent)
    : QLineEdit(text, parent), nodeId_(nodeId), onCommit_(std::move(onCommit)) {
    setObjectName(QStringLiteral("node_rename_editor"));
    // With the whole title selected, typing replaces it.
    selectAll();
}

void NodeRenameEditor::cancel() {
    if (done_) return;
    done_ = true;
    Q_EMIT finished();
}

void NodeRenameEditor::commit() {
    if (done_) return;
    // Set before the callback and the signal: either may take the focus away, and the focus-out
    // handler would then commit a second time.
    done_ = true;
    if (onCommit_) onCommit_(text());
    Q_EMIT finished();
}

void NodeRenameEditor::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        commit();
        return;
    }
    // Marks the editor done, so the focus loss that follows cannot commit the abandoned text.
    if (event->key() == Qt::Key_Escape) {
        cancel();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void NodeRenameEditor::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    // A popup (the input method's, a context menu) takes focus only for a moment.
    if (event->reason() != Qt::PopupFocusReason) commit();
}

}  // namespace tarnwell
