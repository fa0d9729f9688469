#include "app/llm/stream_lines.h"

#include "app/core/errors.h"

namespace tarnwell {

namespace {

// Length of the incomplete UTF-8 sequence at the end of bytes (0 when the end is complete).
qsizetype incompleteTail(const QByteArray& bytes) {
    const qsizetype size = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // continuation byte: look further back
        const int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

}  // namespace

QString Utf8ChunkDecoder::decode(const QByteArray& chunk) {
    QByteArray bytes = tail_ + chunk;
    const qsizetype keep = incompleteTail(bytes);
    tail_ = bytes.right(keep);
    bytes.chop(keep);
    QString text = decoder_(bytes);
    if (decoder_.hasError()) throw FormatException(QStringLiteral("Malformed UTF-8 in the reply"));
    return text;
}

void Utf8ChunkDecoder::finish() {
    if (!tail_.isEmpty()) throw FormatException(QStringLiteral("The reply ended inside a UTF-8 sequence"));
}

QStringList LineSplitter::push(const QString& text) {
    const qsizetype lastBreak = text.lastIndexOf(QLatin1Char('\n'));
    if (lastBreak < 0) {
        buffer_ += text;
        return {};
    }
    buffer_ += QStringView(text).left(lastBreak);
    QStringList lines = buffer_.split(QLatin1Char('\n'));
    buffer_ = text.mid(lastBreak + 1);
    return lines;
}

std::optional<QString> LineSplitter::finish() {
    if (buffer_.isEmpty()) return std::nullopt;
    return std::exchange(buffer_, QString());
}

QStringList splitStreamLines(const QByteArray& body) {
    Utf8ChunkDecoder decoder;
    LineSplitter splitter;
    QStringList lines = splitter.push(decoder.decode(body));
    decoder.finish();
    if (auto last = splitter.finish()) lines << *last;
    return lines;
}

}  // namespace tarnwell
