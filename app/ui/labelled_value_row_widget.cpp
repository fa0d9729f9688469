/*
 * Lays a fixed-width name label and a wrapping value label side by side; just the value label is
 * kept, so that setValue can change its text later.
 */
#include "app/ui/labelled_value_row_widget.h"

#include <QHBoxLayout>
#include <QLabel>

namespace tarnwell {

LabelledValueRow::LabelledValueRow(const QString& label, const QString& value, std::optional<QColor> valueColour,
                                   QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 3, 0, 3);
    row->setSpacing(0);
    auto* name = new QLabel(label, this);
    name->setFixedWidth(90);
    name->setForegroundRole(QPalette::PlaceholderText);
    value_ = new QLabel(value, this);
    value_->setWordWrap(true);
    for (QLabel* text : {name, value_}) {
        QFont small = text->font();
        small.setPixelSize(12);
        text->setFont(small);
    }
    // Without a colour the value keeps the palette it inherits.
    if (valueColour) {
        QPalette palette = value_->palette();
        palette.setColor(QPalette::WindowText, *valueColour);
        value_->setPalette(palette);
    }
    // Aligned to the top, the name stays beside the first line when the value wraps.
    row->addWidget(name, 0, Qt::AlignTop);
    row->addWidget(value_, 1);
}

void LabelledValueRow::setValue(const QString& value) { value_->setText(value); }

}  // namespace tarnwell
