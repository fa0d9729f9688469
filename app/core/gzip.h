#pragma once
// Reading gzip streams without trusting their size: the inflated bytes go to a sink chunk by chunk,
// so the caller can refuse a stream that grows past its own bound before it is held in memory.

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <memory>

namespace tarnwell {

// Inflates one gzip stream a piece at a time, for a reader that takes the bytes as it needs them.
// The most bytes GzipInflater::next gives at once.
inline constexpr qsizetype kInflateChunk = 64 * 1024;

class GzipInflater {
public:
    explicit GzipInflater(QByteArrayView compressed);
    ~GzipInflater();
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;

    // The next inflated bytes, valid until the next call; empty once the whole stream is read.
    // Throws as inflateGzip does, once the bytes before the fault have been given.
    QByteArrayView next();

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

// Inflates one whole gzip stream into the sink. Throws FormatException (zlib's message, "data
// follows the end of the stream" or "the stream ends early") for a malformed stream; an error the
// sink throws passes through.
void inflateGzip(QByteArrayView compressed, const std::function<void(QByteArrayView)>& sink);

}  // namespace tarnwell
