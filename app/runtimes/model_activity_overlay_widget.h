#pragma once
// The layer laid over the content of every screen: the model-memory banner while a local runtime
// loads, unloads or offloads a model, and the closing card once the app is closing.

#include <QPointer>
#include <QWidget>

#include <memory>

namespace tarnwell {

class ClosingFlagNotifier;
class Clock;
class ModelMemoryActivities;

class ModelActivityOverlay : public QWidget {
    Q_OBJECT
public:
    ModelActivityOverlay(QWidget* child, std::shared_ptr<ModelMemoryActivities> activities,
                         std::shared_ptr<ClosingFlagNotifier> closing, std::shared_ptr<const Clock> clock,
                         QWidget* parent = nullptr);
    ~ModelActivityOverlay() override;

    // The closing card, the banner, or null when neither shows.
    QWidget* topLayer() const { return layer_; }

private:
    // The layer is made afresh on every change of either input.
    void follow();

    std::shared_ptr<ModelMemoryActivities> activities_;
    std::shared_ptr<ClosingFlagNotifier> closing_;
    std::shared_ptr<const Clock> clock_;
    QPointer<QWidget> layer_;
};

}  // namespace tarnwell
