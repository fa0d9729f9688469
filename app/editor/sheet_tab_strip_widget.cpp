/*
 * Shows one tab per sheet and reports the index when the current tab changes, while setSheets
 * rewrites the row without reporting anything.
 */
#include "app/editor/sheet_tab_strip_widget.h"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QTabBar>

namespace tarnwell {

SheetTabStrip::SheetTabStrip(std::function<void(int)> onSelected, QWidget* parent)
    : QWidget(parent), tabs_(new QTabBar) {
    setObjectName(QStringLiteral("sheet_tab_strip"));
    setFixedHeight(kHeight);
    tabs_->setExpanding(false);
    tabs_->setDrawBase(false);
    tabs_->setUsesScrollButtons(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 0);
    row->addWidget(tabs_);
    row->addStretch();
    connect(tabs_, &QTabBar::currentChanged, this, [onSelected = std::move(onSelected)](int index) {
        // QTabBar gives -1 when no tab is left.
        if (index >= 0) onSelected(index);
    });
}

void SheetTabStrip::setSheets(const QStringList& titles, int selected) {
    // Adding, removing and selecting tabs can each emit currentChanged, which would reach
    // onSelected as if the user had chosen.
    const QSignalBlocker quiet(tabs_);
    while (tabs_->count() > titles.size()) tabs_->removeTab(tabs_->count() - 1);
    // Tabs are reused: going from three sheets to two removes one and relabels the rest.
    for (int i = 0; i < titles.size(); ++i) {
        if (i < tabs_->count())
            tabs_->setTabText(i, titles[i]);
        else
            tabs_->addTab(titles[i]);
    }
    tabs_->setCurrentIndex(selected);
}

}  // namespace tarnwell
