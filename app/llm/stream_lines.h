#pragma once
// Cutting a streamed reply body into lines: strict UTF-8 decoding across chunk boundaries, then
// lines at "\n" with the unfinished last line kept for the next chunk.

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <optional>

namespace tarnwell {

// Decodes chunks of one UTF-8 stream; a sequence split between chunks is completed by the next.
class Utf8ChunkDecoder {
public:
    // Throws FormatException on malformed input.
    QString decode(const QByteArray& chunk);
    // Throws FormatException when the stream ended inside a sequence.
    void finish();

private:
    QStringDecoder decoder_{QStringDecoder::Utf8};
    QByteArray tail_;  // an incomplete sequence at the end of the last chunk
};

class LineSplitter {
public:
    // Every line completed by this text, empty lines included; "\r" stays part of its line.
    QStringList push(const QString& text);
    // The remainder after the last "\n", when not empty.
    std::optional<QString> finish();

private:
    QString buffer_;
};

// Whole lines of a complete body (the same rules as for a stream).
QStringList splitStreamLines(const QByteArray& body);

}  // namespace tarnwell
