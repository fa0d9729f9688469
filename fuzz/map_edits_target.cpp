/*
 * Reads an arbitrary reply with one of five readings and checks the edits that come out. Each must
 * be valid, survive a trip through JSON text, and be accepted again by the strict reading.
 */
#include "app/edits/map_edit_reading.h"
#include "fuzz/fuzz_targets.h"

#include <QString>

namespace tarnwell::fuzz {

void fuzzMapEdits(QByteArrayView input) {
    if (input.isEmpty()) return;
    // The first byte picks the reading; the rest is the reply as decoded.
    constexpr MapEditReading kReadings[] = {MapEditReading::standard, MapEditReading::quoteRepairing,
                                            MapEditReading::numbering, MapEditReading::merging, MapEditReading::plain};
    // A first byte of 7 gives index 2, numbering. Reordering the array changes which reading a
    // given input exercises.
    const MapEditReading reading = kReadings[static_cast<unsigned char>(input.front()) % std::size(kReadings)];
    const QString reply = QString::fromUtf8(input.sliced(1));

    const auto edits = parseMapEdits(reading, reply);
    if (!edits) return;
    // Only the standard reading may answer with an empty list; the others must return no list
    // instead.
    require(reading == MapEditReading::standard || !edits->isEmpty(), "a reading returned an empty list");
    for (const MapEdit& edit : *edits) {
        require(edit.isValid(), "an edit without what its action needs reached the caller");
        const OrderedJson written = edit.toJson();
        require(parseJson(compactJson(written)) == written, "an edit's written form does not read back");
        require(MapEdit::fromJson(written).isValid(), "an edit's written form is refused by the strict reading");
    }
}

}  // namespace tarnwell::fuzz
