#pragma once
// Reading gzip streams without trusting their size: the inflated bytes go to a sink chunk by chunk,
// so the caller can refuse a stream that grows past its own bound before it is held in memory.

#include <QByteArrayView>

#include <functional>

namespace tarnwell {

// Inflates one whole gzip stream into the sink. Throws FormatException (zlib's message, "data
// follows the end of the stream" or "the stream ends early") for a malformed stream; an error the
// sink throws passes through.
void inflateGzip(QByteArrayView compressed, const std::function<void(QByteArrayView)>& sink);

}  // namespace tarnwell
