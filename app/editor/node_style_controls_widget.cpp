/*
 * Builds the rows of controls that edit a node's style: shape chips, a colour with its reset
 * button, font settings and border settings. User input leaves through the callbacks given to each
 * constructor, and current values come in through setShape, setColour and setValues. The
 * constructors finish by calling those same setters, once the child widgets exist. The setters
 * don't trigger the callbacks, because the connections use clicked and activated, which Qt doesn't
 * emit for setChecked or setCurrentIndex. An owner can therefore push a value back from inside a
 * callback without starting a loop.
 */
#include "app/editor/node_style_controls_widget.h"

#include "app/editor/canvas_paths.h"
#include "app/editor/color_picker_dialog.h"
#include "app/editor/node_icons.h"
#include "app/editor/node_shape_geometry.h"
#include "app/editor/node_style_choices.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/themed_icon.h"
#include "app/ui/wrap_layout_widget.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

namespace tarnwell {

namespace {

constexpr int kGlyphSize = 16;

// Chips show their state by colour only, never by a check mark.
constexpr char kChipStyle[] =
    "QToolButton { border: 1px solid palette(mid); border-radius: 8px; padding: 4px 10px; }"
    "QToolButton:checked { background: palette(highlight); color: palette(highlighted-text);"
    " border-color: palette(highlight); }";

// Draws a shape's outline as a chip icon. The pixmap is allocated in device pixels but painted in
// logical ones: at a ratio of 2 it has 32 x 32 pixels, while the drawing still works in a 16 x 16
// square.
QIcon shapeGlyph(NodeShape shape, const QColor& colour, qreal devicePixelRatio) {
    QPixmap pixmap(QSize(kGlyphSize, kGlyphSize) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 1.5));
    // The 2 px inset leaves a 12 x 12 box, so the 1.5 px pen, which reaches 0.75 px beyond the
    // path, isn't cut off at the pixmap's edge.
    const QRectF box(2, 2, kGlyphSize - 4, kGlyphSize - 4);
    QPainterPath path;
    // The rounded rectangle gets its own radius of 4, fitted to the tiny box; the other shapes use
    // the geometry helper, whose path is moved from the origin to the box's corner.
    if (shape == NodeShape::roundRect)
        path.addRoundedRect(box, 4, 4);
    else
        path = nodeShapePath(shape, box.size()).translated(box.topLeft());
    painter.drawPath(path);
    return QIcon(pixmap);
}

QToolButton* chip(const QString& text, const QString& key, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(key);
    button->setText(text);
    button->setCheckable(true);
    button->setStyleSheet(QLatin1String(kChipStyle));
    return button;
}

QComboBox* dropDown(const char* key, QWidget* parent) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QLatin1String(key));
    combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return combo;
}

// Selects the entry whose data equals the value. findData gives -1 when there is none, which
// leaves the combo box with nothing selected, so callers pass values already mapped onto the
// offered choices.
void selectData(QComboBox* combo, const QVariant& value) { combo->setCurrentIndex(combo->findData(value)); }

}  // namespace

ShapePicker::ShapePicker(NodeShape shape, std::function<void(NodeShape)> onChanged, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("style_shape_picker"));
    auto* wrap = new WrapLayout(8, 8, this);
    const QColor glyphColour = palette().color(QPalette::WindowText);
    for (const ShapeChoice& choice : shapeChoices()) {
        auto* button = chip(choice.label, QStringLiteral("style_shape_") + name(choice.shape), this);
        button->setIcon(shapeGlyph(choice.shape, glyphColour, devicePixelRatioF()));
        button->setIconSize(QSize(kGlyphSize, kGlyphSize));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        // Each chip's handler keeps its own copy of the callback and of the shape, so neither
        // depends on the constructor's arguments after it returns.
        connect(button, &QToolButton::clicked, this, [onChanged, shape = choice.shape] { onChanged(shape); });
        wrap->addWidget(button);
        chips_.append({choice.shape, button});
    }
    setShape(shape);
}

// Checks the chip of the given shape and unchecks the others. The chips aren't in an exclusive
// group, so a click toggles just the clicked one, and this call is what brings the rest in line. A
// shape that isn't offered leaves every chip unchecked.
void ShapePicker::setShape(NodeShape shape) {
    for (const auto& [chipShape, button] : chips_) button->setChecked(chipShape == shape);
}

ColorSwatch::ColorSwatch(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("color_row_swatch"));
    setFixedSize(32, 32);
    setCursor(Qt::PointingHandCursor);
}

void ColorSwatch::setFill(std::optional<QColor> fill) {
    fill_ = fill;
    update();
}

void ColorSwatch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Moving the edges in by half a pixel centres the 1 px outline on pixel centres, from 0.5 to
    // 31.5 in the 32 px square, which keeps it sharp and inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(palette().color(QPalette::Mid), 1));
    painter.setBrush(fill_ ? QBrush(*fill_) : QBrush(Qt::NoBrush));
    painter.drawRoundedRect(box, 6, 6);
    if (!fill_) {
        // With no fill, a 16 px glyph offset by 8 sits in the middle of the 32 px swatch, so an
        // unset colour can't be mistaken for a real one.
        const QRectF glyph(QPointF(8, 8), QSizeF(kGlyphSize, kGlyphSize));
        paintNodeIconGlyph(painter, NodeIconGlyph::blockedCircle, glyph, palette().color(QPalette::PlaceholderText));
    }
}

ColorSettingRow::ColorSettingRow(const QString& label, std::optional<QString> colour,
                                 std::function<void(std::optional<QString>)> onChanged, QWidget* parent)
    : QWidget(parent), label_(label), onChanged_(std::move(onChanged)) {
    setObjectName(QStringLiteral("style_color_row_") + label);
    swatch_ = new ColorSwatch(this);
    swatch_->setAccessibleName(label);
    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("color_row_text"));
    setScaledFont(text_, 0.85);
    reset_ = new QToolButton(this);
    reset_->setObjectName(QStringLiteral("color_row_reset"));
    reset_->setAutoRaise(true);
    setIconOnly(reset_, QStringLiteral("close"), QStringLiteral("Reset"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(swatch_);
    row->addSpacing(8);
    // The stretch gives the text all the spare width and keeps the reset button at the row's right
    // end.
    row->addWidget(text_, 1);
    row->addWidget(reset_);
    connect(swatch_, &QAbstractButton::clicked, this, &ColorSettingRow::pickColour);
    // Resetting just reports an unset colour; the row goes on showing the old one until setColour
    // is called.
    connect(reset_, &QToolButton::clicked, this, [this] { onChanged_(std::nullopt); });
    setColour(std::move(colour));
}

void ColorSettingRow::setColour(std::optional<QString> colour) {
    colour_ = std::move(colour);
    swatch_->setFill(parseHexColor(colour_));
    // Text that does not read as a colour is still shown as stored.
    text_->setText(colour_.value_or(QStringLiteral("default")));
    // Depends on whether a value is stored, not on whether it reads as a colour, so an unreadable
    // text can be reset too.
    reset_->setVisible(colour_.has_value());
}

// Opens the picker on the stored colour and translates its outcome: apply passes on the chosen
// colour, reset passes on none, and cancel reports nothing, so the stored value stays as it was.
void ColorSettingRow::pickColour() {
    showColorPickerDialog(this, colour_, label_, [this](const ColorPickerResult& result) {
        switch (result.action) {
            case ColorPickerDialogAction::apply:
                return onChanged_(result.colour);
            case ColorPickerDialogAction::reset:
                return onChanged_(std::nullopt);
            case ColorPickerDialogAction::cancel:
                return;
        }
    });
}

FontStyleRow::FontStyleRow(bool bold, bool italic, std::optional<double> size, Callbacks callbacks, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("style_font_row"));
    bold_ = chip(QStringLiteral("B"), QStringLiteral("style_bold"), this);
    QFont boldFont = bold_->font();
    boldFont.setWeight(QFont::Bold);
    bold_->setFont(boldFont);
    italic_ = chip(QStringLiteral("I"), QStringLiteral("style_italic"), this);
    QFont italicFont = italic_->font();
    italicFont.setItalic(true);
    italic_->setFont(italicFont);
    size_ = dropDown("style_font_size", this);
    // The label is rounded to a whole number, but the item data keeps the double, which is what
    // selectData looks up and the callback receives.
    for (const double choice : fontSizeChoices()) size_->addItem(QString::number(choice, 'f', 0), choice);

    auto* wrap = new WrapLayout(8, 8, this);
    wrap->addWidget(bold_);
    wrap->addWidget(italic_);
    // Label and drop-down share one widget so that wrapping moves them to the next line together.
    // Adding size_ to this layout also makes sizeGroup its parent.
    auto* sizeGroup = new QWidget(this);
    auto* sizeRow = new QHBoxLayout(sizeGroup);
    sizeRow->setContentsMargins(8, 0, 0, 0);
    sizeRow->setSpacing(8);
    sizeRow->addWidget(new QLabel(QStringLiteral("Size"), sizeGroup));
    sizeRow->addWidget(size_);
    wrap->addWidget(sizeGroup);

    connect(bold_, &QToolButton::clicked, this, [onBold = callbacks.bold](bool checked) { onBold(checked); });
    connect(italic_, &QToolButton::clicked, this, [onItalic = callbacks.italic](bool checked) { onItalic(checked); });
    // activated fires even when the user picks the entry already shown. A stored size of 15 is
    // displayed as 13, and choosing 13 still reports it.
    connect(size_, &QComboBox::activated, this, [this, onSize = callbacks.size](int index) {
        if (index >= 0) onSize(size_->itemData(index).toDouble());
    });
    setValues(bold, italic, size);
}

void FontStyleRow::setValues(bool bold, bool italic, std::optional<double> size) {
    bold_->setChecked(bold);
    italic_->setChecked(italic);
    selectData(size_, shownFontSize(size));
}

BorderStyleRow::BorderStyleRow(DashPattern dash, std::optional<double> width, std::function<void(DashPattern)> onDash,
                               std::function<void(double)> onWidth, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("style_border_row"));
    dash_ = dropDown("style_border_dash", this);
    for (const auto& entry : EnumTable<DashPattern>::entries)
        dash_->addItem(name(entry.first), static_cast<int>(entry.first));
    width_ = dropDown("style_border_width", this);
    for (const double choice : borderWidthChoices()) width_->addItem(borderWidthLabel(choice), choice);

    auto* wrap = new WrapLayout(8, 8, this);
    // Puts a label and its combo box in one widget, so they wrap as a unit; the leading margin
    // sets the second group apart from the first.
    const auto group = [this](const QString& text, QComboBox* combo, int leading) {
        auto* box = new QWidget(this);
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(leading, 0, 0, 0);
        row->setSpacing(8);
        row->addWidget(new QLabel(text, box));
        row->addWidget(combo);
        return box;
    };
    wrap->addWidget(group(QStringLiteral("Style"), dash_, 0));
    wrap->addWidget(group(QStringLiteral("Width"), width_, 8));

    connect(dash_, &QComboBox::activated, this, [this, onDash = std::move(onDash)](int index) {
        if (index >= 0) onDash(static_cast<DashPattern>(dash_->itemData(index).toInt()));
    });
    connect(width_, &QComboBox::activated, this, [this, onWidth = std::move(onWidth)](int index) {
        if (index >= 0) onWidth(width_->itemData(index).toDouble());
    });
    setValues(dash, width);
}

void BorderStyleRow::setValues(DashPattern dash, std::optional<double> width) {
    selectData(dash_, static_cast<int>(dash));
    // A width that isn't offered, such as 2.5, is displayed as 1; the stored value changes only if
    // the user then picks an entry.
    selectData(width_, shownBorderWidth(width));
}

}  // namespace tarnwell
