#pragma once
// The pieces shown while waiting for a model: the working row of a dialog, the clock of a
// model-memory operation, the banner and closing overlay of the local runtime, and the notice
// that another activity holds the model.

#include <QFrame>
#include <QLabel>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QBoxLayout;
class QHBoxLayout;
class QPushButton;

namespace tarnwell {

class Clock;
class ElapsedTickerState;

// The working row of a dialog that waits for a reply: ring, label, time since the start, Stop;
// a retry note from the second attempt on, and a nudge after ten silent seconds.
class AiWorkingBanner : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString label;
        std::chrono::system_clock::time_point startedAt;
        std::optional<int> attempt;
        std::optional<int> maxAttempts;
        std::function<void()> onStop;
        std::function<void()> onRunDiagnostics;  // optional
    };

    AiWorkingBanner(Options options, std::shared_ptr<const Clock> clock, QWidget* parent = nullptr);
    ~AiWorkingBanner() override;

    ElapsedTickerState& ticker() const { return *ticker_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void arrange(bool singleRow);
    void refresh();

    Options options_;
    std::unique_ptr<ElapsedTickerState> ticker_;
    std::optional<bool> singleRow_;
    QHBoxLayout* firstRow_;
    QHBoxLayout* secondRow_;
    QLabel* elapsed_;
    QPushButton* stop_;
    QWidget* nudge_;
};

// The time since a model-memory operation began, counting up each second.
class ModelActivityElapsed : public QLabel {
    Q_OBJECT
public:
    ModelActivityElapsed(std::chrono::system_clock::time_point since, std::shared_ptr<const Clock> clock,
                         QWidget* parent = nullptr);
    ~ModelActivityElapsed() override;

    ElapsedTickerState& ticker() const { return *ticker_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::unique_ptr<ElapsedTickerState> ticker_;
};

// What the runtime does with the model's memory, in the words the banner and the overlay use.
struct ModelMemoryShown {
    QString title;
    QString explanation;
    std::chrono::system_clock::time_point since;
};

// A card at the top centre of its parent, at most 460 wide, that every pointer event passes through.
class LocalModelStatusBanner : public QFrame {
    Q_OBJECT
public:
    LocalModelStatusBanner(const ModelMemoryShown& activity, std::shared_ptr<const Clock> clock,
                           QWidget* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void place();

    QString fullTitle_;
    QLabel* title_;
};

// Dims the whole of its parent and takes every input until the window closes.
class ClosingOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr char kClosingTitle[] = "Closing\u2026";
    static constexpr char kClosingText[] = "Finishing up. The window closes as soon as this is done.";

    ClosingOverlay(const std::optional<ModelMemoryShown>& activity, std::shared_ptr<const Clock> clock,
                   QWidget* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// The notice that another activity holds the model, with "Stop analysis" when it can be stopped.
class ModelBusyBanner : public QWidget {
    Q_OBJECT
public:
    ModelBusyBanner(const QString& message, std::function<void()> stop, QWidget* parent = nullptr);
};

}  // namespace tarnwell
