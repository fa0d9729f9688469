#pragma once
// A modal sheet that rises from the bottom of the window over a dimmed backdrop: a drag handle on
// top resizes it within its height fractions, and a tap on the backdrop or Escape dismisses it.

#include "app/ui/panel_size.h"

#include <QDialog>

namespace tarnwell {

class BottomSheet : public QDialog {
    Q_OBJECT
public:
    // Covers the window of `parent`; `content` fills the sheet under the handle.
    BottomSheet(QWidget* content, QWidget* parent, BottomSheetHeights heights = {});

    // The sheet's height over the window's.
    double heightFraction() const;
    // Moves the top edge by dy (down is positive), within the fractions allowed.
    void dragBy(int dy);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeSheet();

    QWidget* sheet_;
    BottomSheetHeights heights_;
    int sheetHeight_ = 0;
};

}  // namespace tarnwell
