#pragma once
// The tabs of a map's sheets above its canvas.

#include <QWidget>

#include <functional>

class QTabBar;

namespace tarnwell {

class SheetTabStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 40;

    // onSelected gets the index of a tab the user chose.
    explicit SheetTabStrip(std::function<void(int)> onSelected, QWidget* parent = nullptr);
    void setSheets(const QStringList& titles, int selected);
    QTabBar* tabs() const { return tabs_; }

private:
    QTabBar* tabs_;
};

}  // namespace tarnwell
