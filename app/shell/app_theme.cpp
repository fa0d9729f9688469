/*
 * Derives the whole palette from one seed colour. paletteFromSeed first picks a few tones, each
 * the seed's hue at a fixed lightness, then spreads them over the palette roles of all three
 * colour groups. The text scale rule stands apart from the colours.
 */
#include "app/shell/app_theme.h"

namespace tarnwell {

namespace {

// The seed's hue at a given lightness (tone, 0..100) and a saturation scaled from the seed's.
QColor tone(const QColor& seed, double lightness, double saturationFactor = 1.0) {
    // Qt reports a hue of -1 for greys, which fromHslF does not accept. A grey has no saturation
    // either, so the 0 used instead does not show.
    const double hue = std::max(0.0, double(seed.hslHueF()));
    // For kSeedColour the saturation is about 0.65, so a factor of 0.25 gives about 0.16: a
    // surface with just a hint of the hue.
    const double saturation = std::clamp(double(seed.hslSaturationF()) * saturationFactor, 0.0, 1.0);
    return QColor::fromHslF(hue, saturation, lightness / 100.0);
}

}  // namespace

QPalette paletteFromSeed(const QColor& seed, Brightness brightness) {
    const bool light = brightness == Brightness::light;
    // Fill and text tones are chosen as pairs from opposite ends, such as onSurface 10 on surface
    // 98, or 90 on 8 when dark. Changing one alone costs contrast.
    const QColor primary = light ? tone(seed, 40) : tone(seed, 80);
    const QColor onPrimary = light ? QColor(Qt::white) : tone(seed, 20);
    const QColor surface = light ? tone(seed, 98, 0.25) : tone(seed, 8, 0.25);
    const QColor surfaceHigh = light ? tone(seed, 94, 0.25) : tone(seed, 16, 0.25);
    const QColor onSurface = light ? tone(seed, 10, 0.15) : tone(seed, 90, 0.15);
    const QColor variant = light ? tone(seed, 30, 0.2) : tone(seed, 80, 0.2);
    const QColor outline = light ? tone(seed, 60, 0.15) : tone(seed, 40, 0.15);

    QPalette palette;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        QColor text = onSurface;
        // Only the text roles fade when disabled; fills and Highlight are the same in all three
        // groups.
        if (disabled) text.setAlphaF(0.38);
        palette.setColor(group, QPalette::Window, surface);
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Base, light ? QColor(Qt::white) : tone(seed, 12, 0.25));
        palette.setColor(group, QPalette::AlternateBase, surfaceHigh);
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::PlaceholderText, variant);
        palette.setColor(group, QPalette::Button, surfaceHigh);
        // The same colour as Highlight, so a button filled with Highlight must draw its label in
        // HighlightedText.
        palette.setColor(group, QPalette::ButtonText, disabled ? text : primary);
        palette.setColor(group, QPalette::BrightText, onPrimary);
        palette.setColor(group, QPalette::Highlight, primary);
        palette.setColor(group, QPalette::HighlightedText, onPrimary);
        // Tool tips are inverted against the page: dark with light text in the light theme, the
        // reverse in the dark one.
        palette.setColor(group, QPalette::ToolTipBase, light ? tone(seed, 20, 0.15) : tone(seed, 90, 0.15));
        palette.setColor(group, QPalette::ToolTipText, light ? tone(seed, 95, 0.15) : tone(seed, 20, 0.15));
        palette.setColor(group, QPalette::Link, primary);
        palette.setColor(group, QPalette::Mid, outline);
        palette.setColor(group, QPalette::Dark, outline.darker(120));
        palette.setColor(group, QPalette::Light, surface.lighter(110));
        palette.setColor(group, QPalette::Midlight, surfaceHigh);
        palette.setColor(group, QPalette::Shadow, QColor(0, 0, 0));
    }
    return palette;
}

// A system scale of 1.25 and a user scale of 1.2 give 1.5.
double effectiveTextScale(double systemScale, double userScale) { return systemScale * userScale; }

}  // namespace tarnwell
