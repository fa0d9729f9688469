/*
 * Scales a font in whichever unit its size was set; pixelSize() is -1 for one sized in points.
 */
#include "app/ui/font_scale.h"

namespace tarnwell {

QFont scaledFont(QFont font, double factor) {
    if (font.pixelSize() > 0) font.setPixelSize(std::max(1, qRound(font.pixelSize() * factor)));
    else font.setPointSizeF(font.pointSizeF() * factor);
    return font;
}

}  // namespace tarnwell
