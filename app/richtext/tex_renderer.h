#pragma once
// Turns one LaTeX formula into an SVG image. Implementations may be slow and are called only on the
// typesetting worker thread, one call at a time.

#include <QByteArray>
#include <QColor>
#include <QRectF>
#include <QString>

#include <optional>

namespace tarnwell {

struct TexStyle {
    bool display = false;  // display style, else text (inline) style
    QColor colour;         // of the glyphs and rules
    bool operator==(const TexStyle&) const = default;
};

struct TexImage {
    QByteArray svg;
    // Padded around the glyphs, in thousandths of an em; the baseline is at y = 0, so -y is the ascent.
    QRectF viewBox;
};

class TexRenderer {
public:
    virtual ~TexRenderer() = default;
    // Nothing for TeX the renderer rejects (unbalanced braces, unknown commands).
    virtual std::optional<TexImage> render(const QString& latex, const TexStyle& style) = 0;
};

}  // namespace tarnwell
