/*
 * Checks icons by painting them and reading the pixels back: coverage() counts the clearly visible
 * pixels of a pixmap and compares them with the colour the theme should have given. The first test
 * takes its names from the icon list file, so an icon added to the list is tested without a change
 * here. The theme tests build an icon or label once, then change the palette around it and measure
 * again, which shows that the colour is not fixed when the icon is made. Tests that set the
 * application palette hold a PaletteGuard, because that palette is shared by the whole process.
 * The rest cover sizes, names for screen readers and the licence file.
 */
#include "app/ui/ai_failure_widget.h"
#include "app/ui/themed_icon.h"
#include "tests/support/icon_buttons.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QToolButton>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Reads one icon name per line; a line such as "settings  # gear" gives "settings", and blank or
// comment-only lines give nothing. A list that cannot be opened yields an empty result, which the
// caller must refuse, since a loop over no names would pass without testing anything.
QStringList listedIcons() {
    QFile list(QStringLiteral(TW_ICON_LIST));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    QStringList names;
    while (!list.atEnd()) {
        const QString line = QString::fromUtf8(list.readLine()).section(QLatin1Char('#'), 0, 0).trimmed();
        if (!line.isEmpty()) names << line;
    }
    return names;
}

// How many pixels are drawn mostly opaque, and whether all of them are in colour (antialiased edges
// lose a little precision to premultiplied alpha).
struct Coverage {
    int drawn = 0;
    // Stays true when no pixel was drawn at all, so it proves something only together with a check
    // on the drawn count.
    bool allInColour = true;
};

// Compares colour channels only for pixels at least half opaque, and never stops early, so the
// drawn count is complete even after a wrong pixel.
Coverage coverage(const QPixmap& pixmap, const QColor& colour) {
    Coverage seen;
    // This format keeps colour apart from alpha, so a half-transparent edge pixel can be compared
    // with the plain theme colour.
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    // The margin is four steps either way: for a red of 0x67 (103), values from 99 to 107 pass.
    const auto near = [](int a, int b) { return std::abs(a - b) <= 4; };
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() < 128) continue;
            ++seen.drawn;
            if (!near(pixel.red(), colour.red()) || !near(pixel.green(), colour.green()) ||
                !near(pixel.blue(), colour.blue()))
                seen.allInColour = false;
        }
    return seen;
}

// Copies the application palette when built and puts it back when destroyed, so a test that ends
// early through a failed ASSERT still leaves the next one the palette it expects.
class PaletteGuard {
public:
    PaletteGuard() : saved_(QApplication::palette()) {}
    ~PaletteGuard() { QApplication::setPalette(saved_); }

private:
    QPalette saved_;
};

TEST(ThemedIcon, EveryListedIconIsBundledAndDrawnInTheThemeColourAtEveryDensity) {
    const QStringList names = listedIcons();
    ASSERT_FALSE(names.isEmpty());
    // The colours are dark, light and mid-toned, and the ratios include a fractional one: 24 at
    // 1.5 must give a pixmap 36 pixels wide, not 24 or 48.
    const struct {
        QColor colour;
        qreal ratio;
    } cases[] = {{QColor(0x1D, 0x1B, 0x20), 1.0}, {QColor(0xE6, 0xE0, 0xE9), 2.0}, {QColor(0x67, 0x50, 0xA4), 1.5}};
    for (const auto& c : cases)
        for (const QString& name : names) {
            const QPixmap pixmap = themedIconPixmap(name, 24, c.colour, c.ratio);
            ASSERT_FALSE(pixmap.isNull()) << qPrintable(name);
            EXPECT_EQ(pixmap.size(), QSize(qRound(24 * c.ratio), qRound(24 * c.ratio))) << qPrintable(name);
            EXPECT_EQ(pixmap.devicePixelRatio(), c.ratio) << qPrintable(name);
            const Coverage seen = coverage(pixmap, c.colour);
            // An icon that loads but paints nothing has a valid pixmap and no wrong pixel; this
            // lower bound is what catches it.
            EXPECT_GT(seen.drawn, 10) << qPrintable(name);
            EXPECT_TRUE(seen.allInColour) << qPrintable(name);
        }
}

TEST(ThemedIcon, AnUnlistedNameDrawsNothing) {
    EXPECT_TRUE(themedIconPixmap(QStringLiteral("no_such_icon"), 24, Qt::black, 1).isNull());
    EXPECT_TRUE(themedIcon(QStringLiteral("no_such_icon")).isNull());
    // The control case: without it the test would also pass if themedIcon gave a null icon for
    // every name.
    EXPECT_FALSE(themedIcon(QStringLiteral("settings")).isNull());
}

TEST(ThemedIcon, FollowsThePaletteWhenTheThemeChangesAndGreysWhenDisabled) {
    PaletteGuard guard;
    // Made once, outside the loop, so the second theme reaches an icon that has already been
    // painted in the first theme's colour. An icon that kept its first pixmap would fail there.
    const QIcon icon = themedIcon(QStringLiteral("settings"));
    const struct {
        QColor active;
        QColor disabled;
    } themes[] = {{QColor(0x67, 0x50, 0xA4), QColor(0x90, 0x90, 0x90)},
                  {QColor(0xD0, 0xBC, 0xFF), QColor(0x50, 0x50, 0x50)}};
    for (const auto& theme : themes) {
        QPalette palette = QApplication::palette();
        // The active and disabled groups get different colours, so a disabled icon painted from
        // the active group is noticed.
        palette.setColor(QPalette::Active, QPalette::ButtonText, theme.active);
        palette.setColor(QPalette::Disabled, QPalette::ButtonText, theme.disabled);
        QApplication::setPalette(palette);
        const Coverage normal = coverage(icon.pixmap(QSize(24, 24), 1.0), theme.active);
        EXPECT_GT(normal.drawn, 10);
        EXPECT_TRUE(normal.allInColour) << qPrintable(theme.active.name());
        const Coverage disabled = coverage(icon.pixmap(QSize(24, 24), 1.0, QIcon::Disabled), theme.disabled);
        EXPECT_GT(disabled.drawn, 10);
        EXPECT_TRUE(disabled.allInColour) << qPrintable(theme.disabled.name());
    }
}

// A destructive action's icon takes the theme's error colour, the dark one on a dark window.
TEST(ThemedIcon, AnIconInAThemeColourFollowsTheTheme) {
    PaletteGuard guard;
    // The colour is passed as a function of the palette, not as a value, so the same icon can
    // answer differently once the window colour changes.
    const QIcon icon = themedIcon(QStringLiteral("delete_outline"), errorColour);
    for (const QColor window : {QColor(0xF8, 0xF9, 0xFB), QColor(0x1B, 0x1B, 0x1F)}) {
        QPalette palette = QApplication::palette();
        palette.setColor(QPalette::Window, window);
        QApplication::setPalette(palette);
        // The expected colour is worked out from the palette just set, so the test follows
        // errorColour and does not hold its values.
        const QColor expected = errorColour(palette);
        const Coverage drawn = coverage(icon.pixmap(QSize(24, 24), 1.0), expected);
        EXPECT_GT(drawn.drawn, 10);
        EXPECT_TRUE(drawn.allInColour) << qPrintable(expected.name());
    }
}

TEST(ThemedIcon, SizeFollowsTheTextScale) {
    QFont small;
    small.setPixelSize(12);
    QFont large;
    large.setPixelSize(24);
    EXPECT_GE(iconSideFor(small), 12);
    // Doubling the font must enlarge the icon by more than half: if the small side were 12, the
    // large one would have to exceed 18.
    EXPECT_GT(iconSideFor(large), iconSideFor(small) * 3 / 2);

    QToolButton button;
    button.setFont(large);
    // Text is set first so that the check below shows setIconOnly clearing it.
    button.setText(QStringLiteral("x"));
    setIconOnly(&button, QStringLiteral("settings"), QStringLiteral("Settings"));
    EXPECT_EQ(button.iconSize(), QSize(iconSideFor(large), iconSideFor(large)));
    EXPECT_TRUE(button.text().isEmpty());
    EXPECT_EQ(button.toolTip(), QStringLiteral("Settings"));
    EXPECT_EQ(button.accessibleName(), QStringLiteral("Settings"));
    EXPECT_TRUE(unnamedIconControls(&button).isEmpty());
}

TEST(ThemedIcon, ShownIconsFollowAThemeSwitchAndATextScaleChange) {
    // The label has no parent widget to delete it, so the test owns it.
    std::unique_ptr<QLabel> label(iconLabel(QStringLiteral("info"), 18));
    QToolButton button;
    setIconOnly(&button, QStringLiteral("info"), QStringLiteral("Map info"));
    for (const QColor text : {QColor(0x1D, 0x1B, 0x20), QColor(0xE6, 0xE0, 0xE9)}) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, text);
        label->setPalette(palette);
        // Read straight after setPalette with no event loop in between, so the label has to redraw
        // while the palette change is being delivered.
        const Coverage seen = coverage(label->pixmap(), text);
        EXPECT_GT(seen.drawn, 10) << qPrintable(text.name());
        EXPECT_TRUE(seen.allInColour) << qPrintable(text.name());
    }
    // One size below and one far above the first, so the icon has to shrink as well as grow with
    // the font.
    for (const int pixels : {12, 28}) {
        QFont font = button.font();
        font.setPixelSize(pixels);
        button.setFont(font);
        EXPECT_EQ(button.iconSize(), QSize(iconSideFor(font), iconSideFor(font))) << pixels;
    }
}

TEST(ThemedIcon, TheWalkFindsUnnamedAndUndrawnControls) {
    QWidget root;
    // Has a tooltip, but shows a text character where an icon should be, so it must be reported.
    auto* glyph = new QToolButton(&root);
    glyph->setObjectName(QStringLiteral("glyph"));
    glyph->setText(QStringLiteral("\u2702"));
    glyph->setToolTip(QStringLiteral("Cut"));
    // The opposite case: a real icon, but no text, tooltip or accessible name to say what it does.
    auto* silent = new QToolButton(&root);
    silent->setObjectName(QStringLiteral("silent"));
    silent->setIcon(themedIcon(QStringLiteral("content_cut")));
    auto* named = new QToolButton(&root);
    setIconOnly(named, QStringLiteral("content_cut"), QStringLiteral("Cut"));
    // The walk reports class and object name in the order the children were created; the button
    // set up by setIconOnly must be absent.
    EXPECT_EQ(unnamedIconControls(&root),
              (QStringList{QStringLiteral("QToolButton glyph"), QStringLiteral("QToolButton silent")}));
}

TEST(ThemedIcon, TheSetsLicenceShipsBesideTheIcons) {
    themedIcon(QStringLiteral("settings"));
    // A path that begins with ":/" is looked up in Qt's resources, so the text has to be bundled
    // and not merely lie in the source tree.
    QFile licence(QStringLiteral(":/assets/icons/material/LICENSE"));
    ASSERT_TRUE(licence.open(QIODevice::ReadOnly));
    EXPECT_TRUE(licence.readAll().contains("Apache License"));
}

}  // namespace
}  // namespace tarnwell
