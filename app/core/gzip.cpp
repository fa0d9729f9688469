/*
 * Inflates a gzip stream held in memory through one reused output buffer, so memory use stays
 * fixed however far the data expands. Each pull runs zlib until it has bytes to hand out; a fault
 * noticed alongside good bytes is stored and thrown on the following pull.
 */
#include "app/core/gzip.h"

#include "app/core/errors.h"

#include <QByteArray>
#include <QString>

#include <zlib.h>

#include <optional>

namespace tarnwell {

namespace {

// 15 is zlib's largest window, 32 KiB; adding 16 makes it accept only the gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;

QString zlibMessage(const z_stream& stream, int code) {
    if (stream.msg) return QString::fromLatin1(stream.msg);
    return QString::fromLatin1(zError(code));
}

}  // namespace

struct GzipInflater::Stream {
    z_stream z{};
    QByteArray chunk{kInflateChunk, Qt::Uninitialized};
    bool ended = false;
    std::optional<QString> fault;  // found with the bytes given last, raised on the next call
};

GzipInflater::GzipInflater(QByteArrayView compressed) : stream_(std::make_unique<Stream>()) {
    if (inflateInit2(&stream_->z, kGzipWindowBits) != Z_OK) throw StateError(QStringLiteral("gzip is unavailable"));
    // The input is not copied, so the caller's bytes must outlive the inflater.
    stream_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream_->z.avail_in = uInt(compressed.size());
}

GzipInflater::~GzipInflater() { inflateEnd(&stream_->z); }

QByteArrayView GzipInflater::next() {
    Stream& stream = *stream_;
    for (;;) {
        if (stream.fault) throw FormatException(*stream.fault);
        if (stream.ended) return {};
        stream.z.next_out = reinterpret_cast<Bytef*>(stream.chunk.data());
        stream.z.avail_out = uInt(stream.chunk.size());
        const int code = inflate(&stream.z, Z_NO_FLUSH);
        // Z_BUF_ERROR only means no progress was possible; empty input gives it and is then
        // reported below as ending early.
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
            throw FormatException(zlibMessage(stream.z, code));
        if (code == Z_STREAM_END) {
            stream.ended = true;
            // zlib stops after one gzip member, so a second one appended counts as trailing data
            // too.
            if (stream.z.avail_in != 0) stream.fault = QStringLiteral("data follows the end of the stream");
        } else if (stream.z.avail_in == 0 && stream.z.avail_out != 0) {
            // No output room was used and no input is left: the stream stops before its end.
            stream.fault = QStringLiteral("the stream ends early");
        }
        // With 65,000 of 65,536 bytes unused, 536 are returned; with none produced, the loop
        // raises the fault or reports the end.
        const qsizetype produced = stream.chunk.size() - qsizetype(stream.z.avail_out);
        if (produced > 0) return QByteArrayView(stream.chunk).first(produced);
    }
}

void inflateGzip(QByteArrayView compressed, const std::function<void(QByteArrayView)>& sink) {
    GzipInflater inflater(compressed);
    for (QByteArrayView chunk = inflater.next(); !chunk.isEmpty(); chunk = inflater.next()) sink(chunk);
}

}  // namespace tarnwell
