#pragma once
// A removable chip showing one node icon with its label, as the icon picker lists chosen icons.

#include <QString>
#include <QWidget>

class QToolButton;

namespace tarnwell {

class IconChip : public QWidget {
    Q_OBJECT
public:
    explicit IconChip(const QString& iconId, QWidget* parent = nullptr);

    QString iconId() const { return iconId_; }

Q_SIGNALS:
    // The delete cross was pressed.
    void removeRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString iconId_;
};

}  // namespace tarnwell
