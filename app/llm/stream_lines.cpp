/*
 * Cuts a reply that arrives in arbitrary chunks into decoded lines. push() queues finished lines
 * as bytes and keeps the rest in partial_, finish() queues that rest, and next() decodes one line
 * per call. Cutting before decoding is sound because no multi-byte UTF-8 character contains a CR
 * or LF byte.
 */
#include "app/llm/stream_lines.h"

#include "app/core/errors.h"

#include <QLocale>
#include <QStringDecoder>

#include <cstring>
#include <utility>

namespace tarnwell {

qsizetype ReplyLineFramer::breakAt(QByteArrayView bytes, qsizetype from) const {
    if (ends_ == LineEnds::lf) {
        const void* found = std::memchr(bytes.data() + from, '\n', size_t(bytes.size() - from));
        return found ? static_cast<const char*>(found) - bytes.data() : -1;
    }
    for (qsizetype at = from; at < bytes.size(); ++at)
        if (bytes[at] == '\n' || bytes[at] == '\r') return at;
    return -1;
}

void ReplyLineFramer::push(QByteArrayView bytes) {
    // An empty chunk must leave afterCr_ set for the next one.
    if (overlong_ || bytes.isEmpty()) return;
    qsizetype start = 0;
    // "a\r" and then "\nb" is one break, not an extra empty line.
    if (std::exchange(afterCr_, false) && bytes[0] == '\n') start = 1;
    while (start < bytes.size()) {
        const qsizetype at = breakAt(bytes, start);
        if (at < 0) break;
        partial_.append(bytes.sliced(start, at - start));
        lines_.append(std::exchange(partial_, QByteArray()));
        start = at + 1;
        if (bytes[at] != '\r') continue;
        if (start == bytes.size()) afterCr_ = true;
        else if (bytes[start] == '\n') ++start;
    }
    partial_.append(bytes.sliced(start));
    // Catches a line that never ends; one that ended over the cap is caught in next().
    if (partial_.size() > maxLineBytes_) {
        overlong_ = true;
        partial_ = QByteArray();
    }
}

namespace {

// The bytes at the end that begin a UTF-8 sequence without finishing it: 0 to 3.
qsizetype unfinishedUtf8Tail(const QByteArray& bytes) {
    // Steps back to the lead byte: E2 82 needs three bytes and has two, so 2; a complete E2 82 AC
    // gives 0.
    for (qsizetype back = 1; back <= std::min<qsizetype>(3, bytes.size()); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
        const qsizetype length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

}  // namespace

void ReplyLineFramer::finish() {
    if (partial_.isEmpty()) return;
    // A body cut inside a character is a cut line, not malformed text.
    partial_.chop(unfinishedUtf8Tail(partial_));
    if (!partial_.isEmpty()) lines_.append(std::exchange(partial_, QByteArray()));
}

std::optional<QString> ReplyLineFramer::next() {
    const auto tooLong = [this] {
        return FormatException(QStringLiteral("The server sent more than %1 without a line break, so the app stopped "
                                              "reading the reply.")
                                   .arg(QLocale::c().formattedDataSize(maxLineBytes_, 0)));
    };
    // The cap error waits until the queue is drained, then repeats on each call.
    if (!hasLine()) {
        lines_.clear();
        taken_ = 0;
        if (overlong_) throw tooLong();
        return std::nullopt;
    }
    // Taken before the checks, so a call after a throw goes on with the following line.
    const QByteArray line = std::exchange(lines_[taken_++], QByteArray());
    if (line.size() > maxLineBytes_) throw tooLong();
    // Stateless makes a sequence cut at the line's end an error instead of held-back bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(line);
    if (decoder.hasError()) throw FormatException(QStringLiteral("Malformed UTF-8 in the reply"));
    return text;
}

// One bad line throws and the lines before it are lost here.
QStringList splitStreamLines(const QByteArray& body) {
    ReplyLineFramer framer;
    framer.push(body);
    framer.finish();
    QStringList lines;
    while (auto line = framer.next()) lines << *line;
    return lines;
}

}  // namespace tarnwell
