/*
 * Feeds text to the colour reader and, when it gives a colour, checks that the written form has a
 * fixed shape and reads back. Text that is no colour ends the run without a finding.
 */
#include "app/model/colour.h"
#include "fuzz/fuzz_targets.h"

namespace tarnwell::fuzz {

void fuzzColour(QByteArrayView input) {
    const QString text = QString::fromUtf8(input);
    const std::optional<quint32> argb = colourFromText(text);
    if (!argb) return;
    // For 0x80FF0000 the text written here must read back as 0xFFFF0000.
    const QString written = colourToText(*argb);
    require(written.size() == 7 && written.startsWith(QLatin1Char('#')) && written == written.toUpper(),
            "colour written as " + written.toStdString());
    // The written form drops alpha, so it reads as the opaque colour.
    require(colourFromText(written) == (*argb | 0xFF000000u), "written colour " + written.toStdString() +
                                                                  " reads as another colour than " + text.toStdString());
}

}  // namespace tarnwell::fuzz
