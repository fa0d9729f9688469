#pragma once
// The Topics panel of the article-data section: the followed categories, then the pinned ones,
// as chips that pin a category for offline use or unpin it.

#include <QWidget>

#include <memory>

namespace tarnwell {

class TopicFollowNotifier;
class WrapLayout;

class TopicsPanel : public QWidget {
    Q_OBJECT
public:
    explicit TopicsPanel(std::shared_ptr<TopicFollowNotifier> topics, QWidget* parent = nullptr);

private:
    void rebuild();

    std::shared_ptr<TopicFollowNotifier> topics_;
    QWidget* empty_;
    QWidget* chips_;
    WrapLayout* chipRow_;
};

}  // namespace tarnwell
