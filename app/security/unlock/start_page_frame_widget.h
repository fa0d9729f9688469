#pragma once
// The frame of the pages shown before the data is open: centred, scrolling vertically, 24 px of
// padding and a maximum width.

#include <QLabel>
#include <QScrollArea>

class QVBoxLayout;

namespace tarnwell {

class StartPageFrame : public QScrollArea {
    Q_OBJECT
public:
    explicit StartPageFrame(int maxWidth = 420, QWidget* parent = nullptr);
    // The column that the page fills.
    QVBoxLayout* column() const { return column_; }

private:
    QVBoxLayout* column_;
};

enum class StartPageIcon { lock, error, lockReset };
// A 56 px icon, centred.
QLabel* startPageIcon(StartPageIcon icon);
// A centred title in a larger, bold font.
QLabel* startPageTitle(const QString& text);
// Centred, wrapping body text.
QLabel* startPageText(const QString& text);
// A tinted box with an optional information icon.
QWidget* tintedBox(const QString& text, const QString& objectName, bool withInfoIcon);

}  // namespace tarnwell
