#include "app/core/gzip.h"

#include "app/core/errors.h"

#include <QByteArray>
#include <QString>

#include <zlib.h>

#include <algorithm>

namespace tarnwell {

namespace {

constexpr int kGzipWindowBits = 15 + 16;
constexpr qsizetype kInflateChunk = 64 * 1024;

// Thrown through inflateGzip by the bounded sink; never leaves this file.
struct PastLimit {};

QString zlibMessage(const z_stream& stream, int code) {
    if (stream.msg) return QString::fromLatin1(stream.msg);
    return QString::fromLatin1(zError(code));
}

}  // namespace

void inflateGzip(QByteArrayView compressed, const std::function<void(QByteArrayView)>& sink) {
    z_stream stream{};
    if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) throw StateError(QStringLiteral("gzip is unavailable"));
    struct End {
        z_stream* stream;
        ~End() { inflateEnd(stream); }
    } end{&stream};
    QByteArray chunk(kInflateChunk, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = uInt(compressed.size());
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = uInt(chunk.size());
        const int code = inflate(&stream, Z_NO_FLUSH);
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
            throw FormatException(zlibMessage(stream, code));
        sink(QByteArrayView(chunk).first(chunk.size() - qsizetype(stream.avail_out)));
        if (code == Z_STREAM_END) {
            if (stream.avail_in != 0) throw FormatException(QStringLiteral("data follows the end of the stream"));
            return;
        }
        // No output room was used and no input is left: the stream stops before its end.
        if (stream.avail_in == 0 && stream.avail_out != 0)
            throw FormatException(QStringLiteral("the stream ends early"));
    }
}

bool inflateGzipWithin(QByteArrayView compressed, qsizetype limit, QByteArray& into) {
    into.clear();
    into.squeeze();
    try {
        inflateGzip(compressed, [&](QByteArrayView chunk) {
            const qsizetype needed = into.size() + chunk.size();
            if (chunk.size() > limit - into.size()) throw PastLimit{};
            // Grown by doubling like append would, but never past the limit: a stream that inflates
            // past it costs at most the limit, not twice.
            if (needed > into.capacity())
                into.reserve(std::min(limit, std::max({needed, 2 * into.capacity(), kInflateChunk})));
            into.append(chunk);
        });
    } catch (const PastLimit&) {
        return false;
    }
    return true;
}

}  // namespace tarnwell
