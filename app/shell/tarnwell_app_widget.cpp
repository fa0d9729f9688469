/*
 * Builds the root of the widget tree and keeps the application-wide style, palette and font in
 * step with the theme and text scale notifiers. The platform's own values are saved at
 * construction and serve as the base of each later calculation, so repeated changes don't add up.
 * The destructor puts them back. The lock gate sits inside the activity overlay, and the app shell
 * is made by a callback handed to the gate.
 */
#include "app/shell/tarnwell_app_widget.h"

#include "app/core/clock.h"
#include "app/core/providers.h"
#include "app/llm/model_activity.h"
#include "app/runtimes/model_activity_overlay_widget.h"
#include "app/runtimes/runtime_state.h"
#include "app/security/unlock/appearance_notifiers.h"
#include "app/security/unlock/lock_gate_widget.h"
#include "app/security/unlock/unlock_state_notifier.h"
#include "app/shell/app_shell_widget.h"
#include "app/shell/app_style_widget.h"
#include "app/shell/app_theme.h"
#include "app/ui/scaled_font_widget.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// A point is 1/72 inch, so at this density one point is 96 / 72 = 1.33 pixels.
constexpr double kReferenceDotsPerInch = 96.0;

#ifdef TARNWELL_TEST_BUILD
// The "TEST" ribbon across the top-end corner.
class TestBanner : public QWidget {
public:
    explicit TestBanner(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("test_banner"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        resize(96, 96);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(0.55);
        // The origin moves to the top right corner and the axes turn 45 degrees clockwise, so the
        // ribbon's x axis runs along the cut corner. Its centre (0, 32) lands about 23 pixels left
        // of and below the corner. The 120 pixel length puts both ends outside the 96 pixel
        // square, where they are clipped, so the ribbon seems to wrap round the edges.
        painter.translate(width(), 0);
        painter.rotate(45);
        const QRectF ribbon(-60, 22, 120, 20);
        painter.fillRect(ribbon, QColor(0xFF, 0x57, 0x22));
        QFont font = painter.font();
        font.setBold(true);
        font.setPixelSize(12);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(ribbon, Qt::AlignCenter, QStringLiteral("TEST"));
    }
};
#endif

}  // namespace

TarnwellApp::TarnwellApp(TarnwellAppParts parts, QWidget* parent)
    : QWidget(parent), parts_(std::move(parts)), platformPalette_(QApplication::palette()),
      platformFont_(QApplication::font()), platformStyle_(QApplication::style()->name()) {
    setObjectName(QStringLiteral("tarnwell_app"));
    // Before the palette: a new style brings its own.
    QApplication::setStyle(new AppStyle(platformStyle_));
    setWindowTitle(QStringLiteral("Tarnwell"));
    gate_ = new LockGate(parts_.unlockState, [this] {
        return makeAppShell(*parts_.scope, parts_.themeMode, parts_.textScale, parts_.makeHome);
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The scope is read here, during construction, so it must not be null even though the shell's
    // callback uses it later.
    layout->addWidget(new ModelActivityOverlay(gate_, parts_.scope->read(modelMemoryActivitiesProvider),
                                               parts_.scope->read(runtimeClosingFlag),
                                               std::make_shared<SystemClock>()));
#ifdef TARNWELL_TEST_BUILD
    testBanner_ = new TestBanner(this);
    testBanner_->raise();
#endif
    // The signals report later changes; the two direct calls below apply the state the notifiers
    // already have.
    connect(parts_.themeMode.get(), &ThemeModeNotifier::changed, this, &TarnwellApp::applyTheme);
    connect(parts_.textScale.get(), &TextScaleNotifier::changed, this, &TarnwellApp::applyTextScale);
    applyTheme();
    applyTextScale();
}

TarnwellApp::~TarnwellApp() {
    // The style goes first, as in the constructor: setting it after the palette could replace the
    // restored colours.
    QApplication::setStyle(platformStyle_);
    QApplication::setPalette(platformPalette_);
    QApplication::setFont(platformFont_);
}

void TarnwellApp::applyTheme() {
    Brightness brightness = Brightness::light;
    switch (parts_.themeMode->state()) {
    case ThemeMode::light: brightness = Brightness::light; break;
    case ThemeMode::dark: brightness = Brightness::dark; break;
    // Judged from the saved palette, because the application's current one is the app's own after
    // the first call. A lightness of exactly 0.5 counts as light.
    case ThemeMode::system:
        // The platform's own palette says whether it is dark.
        brightness = platformPalette_.color(QPalette::Window).lightnessF() < 0.5 ? Brightness::dark : Brightness::light;
        break;
    }
    QApplication::setPalette(paletteFromSeed(kSeedColour, brightness));
    // A style sheet reads "palette(...)" when its widget is polished: those shown now take the new colours.
    for (QWidget* widget : QApplication::allWidgets())
        if (widget->styleSheet().contains(QLatin1String("palette("))) widget->setStyleSheet(widget->styleSheet());
}

int TarnwellApp::scaledDefaultPixelSize() const {
    // Qt gives a pixel size of -1 for a font set in points, which is then converted. A 10 point
    // font is 13.33 pixels, and at an effective scale of 1.5 it is drawn at 20.
    const double basePixels = platformFont_.pixelSize() > 0 ? platformFont_.pixelSize()
                                                           : platformFont_.pointSizeF() * kReferenceDotsPerInch / 72.0;
    return qRound(basePixels * effectiveTextScale(parts_.systemTextScale, parts_.textScale->state()));
}

void TarnwellApp::applyTextScale() {
    // Pixel sizes, so that the platform's scale is applied once, here, and not again by its DPI.
    QFont font = platformFont_;
    // Qt rejects a pixel size of zero or less, so a tiny scale that rounds to 0 is raised to 1.
    font.setPixelSize(std::max(1, scaledDefaultPixelSize()));
    QApplication::setFont(font);
    reapplyScaledFonts();
}

void TarnwellApp::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The banner is in no layout, so it is moved by hand: in a window 1200 pixels wide it starts
    // at 1104. The pointer stays null outside test builds.
    if (testBanner_) {
        testBanner_->move(width() - testBanner_->width(), 0);
        testBanner_->raise();
    }
}

}  // namespace tarnwell
