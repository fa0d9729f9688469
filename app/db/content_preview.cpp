/*
 * Keeps text of up to 100 units whole; a longer one yields at most 101 with the ellipsis.
 */
#include "app/db/content_preview.h"

namespace tarnwell {

QString contentPreview(const QString& text) {
    if (text.size() <= kContentPreviewLength) return text;
    qsizetype cut = kContentPreviewLength;
    if (text.at(cut - 1).isHighSurrogate() && text.at(cut).isLowSurrogate()) --cut;
    return text.left(cut) + QChar(0x2026);
}

}  // namespace tarnwell
