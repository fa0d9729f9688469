/*
 * Shows a translucent dialog as large as the window, with a sheet at its bottom that holds a drag
 * handle and the caller's content. Mouse moves on the handle go to dragBy, which clamps
 * sheetHeight_, and placeSheet turns that height into the sheet's geometry. The dialog itself
 * paints the dimmed backdrop and the sheet's rounded background, behind the child widgets. A press
 * outside the sheet rejects the dialog.
 */
#include "app/ui/bottom_sheet_widget.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tarnwell {

namespace {

constexpr double kCornerRadius = 16;

// The pill the sheet is dragged by: 36 × 4 with 8 above and below.
class SheetHandle : public QWidget {
public:
    explicit SheetHandle(BottomSheet* sheet) : sheet_(sheet) {
        setObjectName(QStringLiteral("bottom_sheet_handle"));
        setFixedHeight(20);
        setCursor(Qt::SizeVerCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor colour = palette().color(QPalette::WindowText);
        colour.setAlphaF(0.4);
        painter.setBrush(colour);
        painter.drawRoundedRect(QRectF((width() - 36) / 2.0, 8, 36, 4), 2, 2);
    }
    void mousePressEvent(QMouseEvent* event) override { lastY_ = event->globalPosition().y(); }
    void mouseMoveEvent(QMouseEvent* event) override {
        const double y = event->globalPosition().y();
        // Passes on just the step since the last event, in global coordinates because the handle
        // moves along with the sheet it drags.
        sheet_->dragBy(static_cast<int>(std::lround(y - lastY_)));
        lastY_ = y;
    }

private:
    BottomSheet* sheet_;
    double lastY_ = 0;
};

}  // namespace

BottomSheet::BottomSheet(QWidget* content, QWidget* parent, BottomSheetHeights heights)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), heights_(heights) {
    setObjectName(QStringLiteral("bottom_sheet"));
    setAttribute(Qt::WA_TranslucentBackground);
    sheet_ = new QWidget(this);
    sheet_->setObjectName(QStringLiteral("bottom_sheet_body"));
    auto* column = new QVBoxLayout(sheet_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new SheetHandle(this));
    column->addWidget(content, 1);
    QWidget* window = parent ? parent->window() : nullptr;
    // Without a parent there is no window to cover, so a 400 × 600 area at the screen's origin is
    // used.
    const QRect area = window ? QRect(window->mapToGlobal(QPoint(0, 0)), window->size()) : QRect(0, 0, 400, 600);
    sheetHeight_ = static_cast<int>(std::lround(area.height() * heights_.initial));
    setGeometry(area);
    placeSheet();
}

double BottomSheet::heightFraction() const { return height() > 0 ? double(sheetHeight_) / height() : 0; }

void BottomSheet::dragBy(int dy) {
    // The fractions are of the dialog's current height, and least must not exceed most, as
    // std::clamp requires. At a height of 600 with least at 0.25, a sheet of 160 dragged down by
    // 20 stops at 150, not 140.
    const double least = height() * heights_.least;
    const double most = height() * heights_.most;
    sheetHeight_ = static_cast<int>(std::lround(std::clamp(double(sheetHeight_ - dy), least, most)));
    placeSheet();
}

void BottomSheet::placeSheet() { sheet_->setGeometry(0, height() - sheetHeight_, width(), sheetHeight_); }

void BottomSheet::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    placeSheet();
}

void BottomSheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(0, 0, 0, 0x8A));
    QPainterPath body;
    const QRectF sheet = sheet_->geometry();
    // Reaches 16 px below the window's bottom edge, so the lower round corners fall outside and
    // just the upper two show.
    body.addRoundedRect(sheet.adjusted(0, 0, 0, kCornerRadius), kCornerRadius, kCornerRadius);
    // Replaces the dimmed pixels under the sheet instead of blending with them.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillPath(body, palette().color(QPalette::Window));
}

void BottomSheet::mousePressEvent(QMouseEvent* event) {
    if (!sheet_->geometry().contains(event->position().toPoint())) return reject();
    QDialog::mousePressEvent(event);
}

}  // namespace tarnwell
