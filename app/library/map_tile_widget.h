#pragma once
// One map of the library: leading icon or checkbox, elided title, date line, source-format chip
// and the options menu; and the marked tile of a map whose row cannot be read.

#include "app/db/tables.h"
#include "app/library/map_sort.h"

#include <QFrame>
#include <QTimer>

#include <optional>

class QCheckBox;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace tarnwell {

class MapTile : public QFrame {
    Q_OBJECT
public:
    MapTile(const DbMap& map, MapSort sort, bool desktop, QWidget* parent = nullptr);

    const DbMap& map() const { return map_; }
    // Places the map's analysis chips under its date line.
    void setAnalysisChips(QWidget* chips);
    // True or false in selection mode, none outside it.
    void setSelected(std::optional<bool> selected);

Q_SIGNALS:
    void tapped(Qt::KeyboardModifiers modifiers);
    void longPressed();
    // The selection-mode checkbox was changed.
    void toggleRequested();
    // The hover checkbox was ticked outside selection mode.
    void enterSelectionRequested();
    void renameRequested();
    void exportRequested();
    void shareRequested();
    void deleteRequested();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateLeading();
    void elideTitle();

    DbMap map_;
    bool desktop_;
    std::optional<bool> selected_;
    bool hovered_ = false;
    bool longPressFired_ = false;
    QPoint pressedAt_;
    QTimer longPress_;
    QLabel* icon_;
    QCheckBox* hoverCheck_;
    QCheckBox* selectionCheck_;
    QLabel* title_;
    QVBoxLayout* text_;
    QToolButton* options_;
};

// A maps row that cannot be read: its title where that reads, marked "This map could not be read".
// It opens nothing and takes no part in selection; its options offer only Delete, as renaming,
// export and sharing all need the map read first.
class UnreadableMapTile : public QFrame {
    Q_OBJECT
public:
    explicit UnreadableMapTile(const UnreadableRow& row, QWidget* parent = nullptr);

    const QString& mapId() const { return id_; }
    // Empty when the title cannot be read either.
    const QString& title() const { return title_; }
    // In selection mode the options menu is away, as on every tile.
    void setSelecting(bool selecting);

Q_SIGNALS:
    void deleteRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString id_;
    QString title_;
    QLabel* titleLabel_ = nullptr;
    QToolButton* options_ = nullptr;
};

}  // namespace tarnwell
