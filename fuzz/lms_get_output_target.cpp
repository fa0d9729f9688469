/*
 * Runs arbitrary bytes through the parser of download output twice, once cut into small pieces and
 * once whole. Both runs collect the parser's events in order and hold them to the same rules on
 * status text, errors and progress. The two event lists are not compared with each other, since
 * the rules apply to each list by itself.
 */
#include "app/runtimes/lms_download.h"
#include "fuzz/fuzz_targets.h"

#include <QString>
#include <QStringDecoder>

#include <algorithm>

#include <vector>

namespace tarnwell::fuzz {

namespace {

// The output arrives in pieces of `step` bytes, decoded as the process runner decodes them.
std::vector<DownloadProgress> eventsOf(QByteArrayView output, qsizetype step) {
    LmsOutputParser parser;
    // One decoder serves all pieces because it keeps state: a UTF-8 character cut by a piece
    // boundary is completed by the next piece.
    QStringDecoder decoder(QStringDecoder::Utf8);
    std::vector<DownloadProgress> events;
    for (qsizetype at = 0; at < output.size(); at += step) {
        // The last piece may be shorter: 10 bytes at a step of 4 arrive as 4, 4 and 2.
        const QString text = decoder(output.sliced(at, std::min(step, output.size() - at)));
        if (auto event = parser.feed(text)) events.push_back(std::move(*event));
    }
    return events;
}

void requireSound(const std::vector<DownloadProgress>& events, const std::string& what) {
    std::optional<qint64> lastDone;
    for (const DownloadProgress& event : events) {
        require(!event.statusText.contains(QChar(0x1B)) && !event.statusText.contains(QLatin1Char('\n')) &&
                    !event.statusText.contains(QLatin1Char('\r')),
                what + ": a status holds an escape or a line break");
        require(event.statusText.size() <= 80, what + ": a status is longer than 80 characters");
        if (event.error) {
            require(!event.error->contains(QChar(0x1B)), what + ": an error holds an escape");
            require(!event.bytesDone && !event.bytesTotal, what + ": an error carries progress");
            continue;
        }
        // Events without progress leave lastDone alone, so 5, a bare status and 5 again still
        // counts as a repeat.
        if (!event.bytesDone) continue;
        require(*event.bytesDone >= 0, what + ": progress below zero");
        require(event.bytesTotal && *event.bytesTotal > 0, what + ": progress without a total");
        if (event.progressText && event.progressText->endsWith(QLatin1Char('%')))
            require(*event.bytesTotal == 100 && *event.bytesDone <= 100, what + ": a percentage outside 0 to 100");
        require(event.bytesDone != lastDone, what + ": the same progress reported twice in a row");
        lastDone = event.bytesDone;
    }
}

}  // namespace

void fuzzLmsGetOutput(QByteArrayView input) {
    if (input.isEmpty()) return;
    // The first byte sets the size of the pieces the output arrives in; the rest is the output.
    const qsizetype step = static_cast<unsigned char>(input.front()) % 32 + 1;
    const QByteArrayView output = input.sliced(1);
    requireSound(eventsOf(output, step), "in pieces");
    requireSound(eventsOf(output, output.size() + 1), "whole");
}

}  // namespace tarnwell::fuzz
