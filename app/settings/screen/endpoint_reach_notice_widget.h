#pragma once
// Where prompts go: nothing for this computer, else a warning in amber (error colours for the
// public internet). In a narrow window it starts as a one-line summary with "Details"; once
// expanded it stays full.

#include "app/llm/endpoint_reach_notice.h"

#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace tarnwell {

class EndpointReachNoticeWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFullFormMinWindowWidth = 420;

    explicit EndpointReachNoticeWidget(QWidget* parent = nullptr);

    // None hides the notice (a loopback endpoint).
    void setTexts(const std::optional<EndpointReachTexts>& texts);
    bool expanded() const { return expanded_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void relayout();

    std::optional<EndpointReachTexts> texts_;
    bool expanded_ = false;
    QWidget* watchedWindow_ = nullptr;
    QWidget* full_;
    QWidget* compact_;
    QLabel* main_;
    QLabel* hint_;
    QLabel* summary_;
    QPushButton* details_;
};

}  // namespace tarnwell
