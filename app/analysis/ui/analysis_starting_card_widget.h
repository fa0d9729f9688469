#pragma once
// The card under the canvas while an analysis action gets ready and no run is live yet.

#include <QFrame>

#include <functional>

namespace tarnwell {

class AnalysisStartingCard : public QFrame {
    Q_OBJECT
public:
    explicit AnalysisStartingCard(std::function<void()> onStop, QWidget* parent = nullptr);
};

}  // namespace tarnwell
