#pragma once
// One "label: value" row of a progress panel: the label in a 90 px column, the value beside it.

#include <QColor>
#include <QWidget>

#include <optional>

class QLabel;

namespace tarnwell {

class LabelledValueRow : public QWidget {
    Q_OBJECT
public:
    LabelledValueRow(const QString& label, const QString& value, std::optional<QColor> valueColour = std::nullopt,
                     QWidget* parent = nullptr);
    void setValue(const QString& value);
    QLabel* valueLabel() const { return value_; }

private:
    QLabel* value_;
};

}  // namespace tarnwell
