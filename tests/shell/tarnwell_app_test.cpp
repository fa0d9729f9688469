/*
 * Builds the whole application widget over an unlock state with empty directory services, and
 * checks what it does to the application-wide font and palette and how its layers are stacked. The
 * tests drive it from outside, through the appearance notifiers and the provider scope handed over
 * in its parts, and then read the result from QApplication or the widget tree. Since font and
 * palette are shared by the whole process, the first test also checks that the font is put back.
 */
#include "app/shell/tarnwell_app_widget.h"

#include "app/core/providers.h"
#include "app/runtimes/model_activity_overlay_widget.h"
#include "app/runtimes/runtime_state.h"
#include "app/security/unlock/appearance_notifiers.h"
#include "app/security/unlock/lock_gate_widget.h"
#include "app/security/unlock/unlock_services.h"
#include "app/security/unlock/unlock_state_notifier.h"
#include "app/settings/data_dir_notifier.h"
#include "app/shell/app_theme.h"
#include "tests/shell/empty_directory_services.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Appearance notifiers whose state a test sets as the settings would.
class SetThemeMode : public ThemeModeNotifier {
public:
    void set(ThemeMode mode) { setState(mode); }
};
class SetTextScale : public TextScaleNotifier {
public:
    void set(double scale) { setState(scale); }
};

TEST(TarnwellApp, AppliesThemeModeAndTheProductOfBothTextScales) {
    auto theme = std::make_shared<SetThemeMode>();
    auto scale = std::make_shared<SetTextScale>();
    const QFont platformFont = QApplication::font();
    // Declared outside the block because the parts hold only a pointer to it, so it has to outlive
    // the app.
    ProviderScope scope;
    {
        TarnwellAppParts parts;
        parts.scope = &scope;
        parts.unlockState = std::make_shared<UnlockStateNotifier>(std::make_shared<test::EmptyDirectoryServices>(),
                                                                  std::make_shared<DataDirNotifier>());
        parts.themeMode = theme;
        parts.textScale = scale;
        parts.systemTextScale = 1.5;
        TarnwellApp app(std::move(parts));
        EXPECT_EQ(app.windowTitle(), QStringLiteral("Tarnwell"));
        ASSERT_NE(app.lockGate(), nullptr);
        EXPECT_EQ(app.lockGate()->currentPage()->objectName(), QStringLiteral("splash_page"));

        // A font sized in points reports a pixel size of -1, so its points are converted at 96
        // dots per inch: 9 points give 12 pixels.
        const double basePixels = platformFont.pixelSize() > 0 ? platformFont.pixelSize() : platformFont.pointSizeF() * 96 / 72;
        EXPECT_EQ(QApplication::font().pixelSize(), qRound(basePixels * 1.5));
        // The two scales multiply: 1.5 from the system times 1.2 is 1.8, so a 12 pixel base goes
        // from 18 to 21.6, rounded to 22.
        scale->set(1.2);
        EXPECT_EQ(QApplication::font().pixelSize(), qRound(basePixels * 1.8));

        // Dark and light are both set in turn, so at least one must change the palette whatever it
        // was before.
        theme->set(ThemeMode::dark);
        EXPECT_EQ(QApplication::palette().color(QPalette::Window),
                  paletteFromSeed(kSeedColour, Brightness::dark).color(QPalette::Window));
        theme->set(ThemeMode::light);
        EXPECT_EQ(QApplication::palette().color(QPalette::Window),
                  paletteFromSeed(kSeedColour, Brightness::light).color(QPalette::Window));
#ifdef TARNWELL_TEST_BUILD
        EXPECT_NE(app.findChild<QWidget*>(QStringLiteral("test_banner")), nullptr);
#else
        EXPECT_EQ(app.findChild<QWidget*>(QStringLiteral("test_banner")), nullptr);
#endif
    }
    // The app was destroyed at the end of the block, and its scaled font must not outlast it.
    EXPECT_EQ(QApplication::font(), platformFont);
}

TEST(TarnwellApp, TheLockGateLiesUnderTheOverlayThatTheClosingFlagCovers) {
    ProviderScope scope;
    TarnwellAppParts parts;
    parts.unlockState = std::make_shared<UnlockStateNotifier>(std::make_shared<test::EmptyDirectoryServices>(),
                                                              std::make_shared<DataDirNotifier>());
    parts.themeMode = std::make_shared<ThemeModeNotifier>();
    parts.textScale = std::make_shared<TextScaleNotifier>();
    parts.scope = &scope;
    TarnwellApp app(std::move(parts));
    app.resize(800, 600);
    app.show();
    auto* overlay = app.findChild<ModelActivityOverlay*>(QStringLiteral("model-activity-overlay"));
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(app.lockGate()->parentWidget(), overlay);
    EXPECT_EQ(overlay->topLayer(), nullptr);
    // No events are processed between setting the flag and the checks, so the overlay has to add
    // and size its layer within this call.
    scope.read(runtimeClosingFlag)->set(true);
    ASSERT_NE(overlay->topLayer(), nullptr);
    EXPECT_EQ(overlay->topLayer()->objectName(), QStringLiteral("model-activity-shutdown"));
    EXPECT_EQ(overlay->topLayer()->geometry(), app.rect()) << "over the whole window, even before unlocking";
}

TEST(AppTheme, TextScaleMultipliesThePlatformsAndPalettesFollowBrightness) {
    EXPECT_DOUBLE_EQ(effectiveTextScale(1.5, 1.2), 1.8);
    const QPalette light = paletteFromSeed(kSeedColour, Brightness::light);
    const QPalette dark = paletteFromSeed(kSeedColour, Brightness::dark);
    // Lightness runs from 0 to 1, so these bounds ask for a nearly white and a nearly black
    // window.
    EXPECT_GT(light.color(QPalette::Window).lightnessF(), 0.9);
    EXPECT_LT(dark.color(QPalette::Window).lightnessF(), 0.15);
    // Hue is a fraction of the colour circle, so 0.01 allows 3.6 degrees of drift from the seed.
    EXPECT_NEAR(light.color(QPalette::Highlight).hslHueF(), kSeedColour.hslHueF(), 0.01);
    EXPECT_NEAR(dark.color(QPalette::Highlight).hslHueF(), kSeedColour.hslHueF(), 0.01);
}

}  // namespace
}  // namespace tarnwell
