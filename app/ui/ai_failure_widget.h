#pragma once
// The pieces that report a model failure: the error box with its details, one stage row of the
// connection diagnostics, and the layout rule of the actions under them.

#include "app/gui/theme_colours.h"

#include <QColor>
#include <QFrame>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

class QBoxLayout;
class QLabel;
class QPalette;
class QPushButton;
class QScrollArea;

namespace tarnwell {

// Below this width actions stack and status rows break into two lines.
inline constexpr int kNarrowActionsWidth = 420;

// Draws the widget's text in the colour that `colourOf` gives for the theme it is shown in, again
// after every theme switch; none gives it back its ordinary colour.
using ThemeColour = QColor (*)(const QPalette&);
void keepTextColour(QWidget* widget, ThemeColour colourOf);

// The message in the error style, and its details behind "Show details" when they add something.
class AiFailureDetailsBox : public QFrame {
    Q_OBJECT
public:
    // Clamped: the details scroll in a box of 30 % of the window height, kept within 96 and 220.
    enum class DetailsHeight { clamped, natural };

    AiFailureDetailsBox(const QString& message, const QString& details, const QString& toggleKey,
                        DetailsHeight height = DetailsHeight::clamped, QWidget* parent = nullptr);
    ~AiFailureDetailsBox() override;

    bool showsDetails() const { return showDetails_; }
    static int detailsHeightLimit(int windowHeight);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void setShowDetails(bool show);
    void fitDetails();

    DetailsHeight height_;
    bool showDetails_ = false;
    QPushButton* toggle_ = nullptr;
    QWidget* detailsBox_ = nullptr;
    // Guarded: the box may be taken out of its window and outlive it.
    QPointer<QWidget> watchedWindow_;
};

enum class PhaseRowStatus { pending, active, done, failed, skipped };

// One stage of a step list: status mark, label and its detail; the caller keys the row.
class PhaseRow : public QWidget {
    Q_OBJECT
public:
    // A skipped row shows skippedText under its label in place of the detail.
    PhaseRow(const QString& label, PhaseRowStatus status, const QString& detail = {}, QWidget* parent = nullptr,
             const QString& skippedText = QStringLiteral("Not checked"));

    PhaseRowStatus status() const { return status_; }
    QString label() const;
    // The second line as shown; empty when there is none.
    QString shownDetail() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColours();

    PhaseRowStatus status_;
    QLabel* label_;
    QLabel* detail_;
};

// Action buttons at the end of a row (wrapping) when there is room, else stacked at full width.
class ResponsiveActions : public QWidget {
    Q_OBJECT
public:
    explicit ResponsiveActions(const QList<QWidget*>& actions, QWidget* parent = nullptr);

    bool isStacked() const { return stacked_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange(bool stacked);

    QList<QWidget*> actions_;
    bool stacked_ = false;
};

// A failed AI request where a feature reports it: the details box, then "Retry" when the feature can
// retry, and always "Run diagnostics".
class AiFailureCard : public QWidget {
    Q_OBJECT
public:
    // runDiagnostics opens the AI settings with the connection test; tw_ui sits below the Settings screen.
    AiFailureCard(const QString& message, const QString& details, std::function<void()> retry,
                  std::function<void()> runDiagnostics, QWidget* parent = nullptr);
};

}  // namespace tarnwell
