#pragma once
// "Node Icons": picks up to five icon ids for a node from the known set, in the order tapped.

#include "app/ui/framed_dialog.h"

#include <QAbstractButton>
#include <QDialog>
#include <QStringList>

#include <functional>

class QLabel;

namespace tarnwell {

class IconChip;
class WrapLayout;

// One picker tile: the icon's picture with its caption under it; dimmed when disabled.
class IconTile : public QAbstractButton {
    Q_OBJECT
public:
    IconTile(const QString& iconId, QWidget* parent = nullptr);
    const QString& iconId() const { return iconId_; }
    QSize sizeHint() const override { return {56, 52}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString iconId_;
};

class NodeIconPicker : public FramedDialog {
    Q_OBJECT
public:
    NodeIconPicker(QStringList icons, QWidget* parent = nullptr);
    const QStringList& selection() const { return selection_; }

private:
    void setSelection(QStringList selection);
    void showSelection();

    QStringList selection_;
    QLabel* status_;
    QWidget* chips_;
    WrapLayout* chipLayout_;
    QList<IconTile*> tiles_;
};

// Opens the picker without blocking; onPicked gets the selection on "Done" only.
void pickNodeIcons(QWidget* parent, QStringList icons, std::function<void(QStringList)> onPicked);

}  // namespace tarnwell
