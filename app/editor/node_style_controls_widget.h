#pragma once
// The controls of the node style panel: shape chips, a colour field, the font row and the border
// row. Each shows the value it is given and reports the user's choice; the panel owns the style.

#include "app/model/model_enums.h"

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QToolButton;

namespace tarnwell {

class ShapePicker : public QWidget {
    Q_OBJECT
public:
    ShapePicker(NodeShape shape, std::function<void(NodeShape)> onChanged, QWidget* parent = nullptr);
    // A shape that is not offered shows no chip selected.
    void setShape(NodeShape shape);

private:
    QList<std::pair<NodeShape, QToolButton*>> chips_;
};

// The 32 × 32 swatch of a colour field: the colour, or an empty box with the "blocked" sign.
class ColorSwatch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ColorSwatch(QWidget* parent = nullptr);
    void setFill(std::optional<QColor> fill);
    std::optional<QColor> fill() const { return fill_; }
    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QColor> fill_;
};

// Key "style_color_row_<label>". A tap on the swatch opens the colour picker; "Reset" (shown only
// while a colour is set) reports none.
class ColorSettingRow : public QWidget {
    Q_OBJECT
public:
    ColorSettingRow(const QString& label, std::optional<QString> colour,
                    std::function<void(std::optional<QString>)> onChanged, QWidget* parent = nullptr);
    void setColour(std::optional<QString> colour);

private:
    void pickColour();

    QString label_;
    std::optional<QString> colour_;
    std::function<void(std::optional<QString>)> onChanged_;
    ColorSwatch* swatch_;
    QLabel* text_;
    QToolButton* reset_;
};

class FontStyleRow : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(bool)> bold;
        std::function<void(bool)> italic;
        std::function<void(double)> size;
    };
    FontStyleRow(bool bold, bool italic, std::optional<double> size, Callbacks callbacks, QWidget* parent = nullptr);
    void setValues(bool bold, bool italic, std::optional<double> size);

private:
    QToolButton* bold_;
    QToolButton* italic_;
    QComboBox* size_;
};

class BorderStyleRow : public QWidget {
    Q_OBJECT
public:
    BorderStyleRow(DashPattern dash, std::optional<double> width, std::function<void(DashPattern)> onDash,
                   std::function<void(double)> onWidth, QWidget* parent = nullptr);
    void setValues(DashPattern dash, std::optional<double> width);

private:
    QComboBox* dash_;
    QComboBox* width_;
};

}  // namespace tarnwell
