#pragma once
// The in-place editor of a node's title on the canvas: Enter commits, Escape cancels, and leaving
// the field commits what was typed so far.

#include <QLineEdit>

#include <functional>

namespace tarnwell {

class NodeRenameEditor : public QLineEdit {
    Q_OBJECT
public:
    NodeRenameEditor(const QString& nodeId, const QString& text, std::function<void(const QString&)> onCommit,
                     QWidget* parent = nullptr);
    const QString& nodeId() const { return nodeId_; }
    // Ends without committing.
    void cancel();

Q_SIGNALS:
    void finished();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void commit();

    QString nodeId_;
    std::function<void(const QString&)> onCommit_;
    bool done_ = false;
};

}  // namespace tarnwell
