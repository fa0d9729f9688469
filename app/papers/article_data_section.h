#pragma once
// The article-data part of the AI settings: the switch, what is downloaded and from where, the
// state of the data set, deleting the data or opening its folder, the size cap and the Topics
// panel. It keeps no state of its own beyond what it last read from the providers.

#include "app/gui/desktop_links.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace tarnwell {

class ArticleDataSettingsNotifier;
class CorpusStore;
class ProviderScope;

class ArticleDataSection : public QWidget {
    Q_OBJECT
public:
    explicit ArticleDataSection(ProviderScope& scope, UrlOpener opener = platformUrlOpener(), QWidget* parent = nullptr);

protected:
    // The store's last descriptor check may have changed while the section was hidden.
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void readUsage();
    void deleteData();

    QPointer<ProviderScope> scope_;
    std::shared_ptr<ArticleDataSettingsNotifier> settings_;
    UrlOpener opener_;
    std::shared_ptr<CorpusStore> store_;  // once ready
    qint64 usage_ = 0;
    int usageReads_ = 0;

    QCheckBox* enabled_;
    QLabel* explanation_;
    QLabel* toolHosts_;
    QLabel* status_;
    QLabel* downloaded_;
    QPushButton* delete_;
    QPushButton* openFolder_ = nullptr;
    QComboBox* cap_;
};

}  // namespace tarnwell
