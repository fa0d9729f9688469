#pragma once
// The root widget: theme from the seed colour and the app's style, theme mode and text scale from their notifiers,
// the lock gate as its home under the model-activity overlay, and a corner banner in test builds.

#include <QFont>
#include <QPalette>
#include <QWidget>

#include <functional>
#include <memory>

namespace tarnwell {

class LockGate;
class ProviderScope;
class TextScaleNotifier;
class ThemeModeNotifier;
class UnlockStateNotifier;

struct TarnwellAppParts {
    std::shared_ptr<UnlockStateNotifier> unlockState;
    std::shared_ptr<ThemeModeNotifier> themeMode;
    std::shared_ptr<TextScaleNotifier> textScale;
    // The platform's text scale (the display channel's textScaleFactor).
    double systemTextScale = 1.0;
    // What the app shell reads once the data is open (and the overlay at once), and its bottom screen.
    ProviderScope* scope = nullptr;
    std::function<QWidget*()> makeHome;
};

class TarnwellApp : public QWidget {
    Q_OBJECT
public:
    explicit TarnwellApp(TarnwellAppParts parts, QWidget* parent = nullptr);
    ~TarnwellApp() override;

    LockGate* lockGate() const { return gate_; }
    // The pixel size that a text of the platform's default size is drawn at.
    int scaledDefaultPixelSize() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyTheme();
    void applyTextScale();

    TarnwellAppParts parts_;
    const QPalette platformPalette_;
    const QFont platformFont_;
    const QString platformStyle_;
    LockGate* gate_;
    QWidget* testBanner_ = nullptr;
};

}  // namespace tarnwell
