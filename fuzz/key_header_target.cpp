/*
 * Decodes arbitrary bytes as a key header and checks that encoding and decoding reproduce both the
 * header and its bytes.
 */
#include "app/core/errors.h"
#include "app/security/key_header.h"
#include "fuzz/fuzz_targets.h"

namespace tarnwell::fuzz {

void fuzzKeyHeader(QByteArrayView input) {
    KeyHeader header;
    try {
        header = decodeKeyHeader(input.toByteArray());
    } catch (const FormatException&) {
        return;
    }
    const QByteArray encoded = encodeKeyHeader(header);
    // Not guarded: a FormatException for bytes just encoded must leave this function.
    const KeyHeader decoded = decodeKeyHeader(encoded);
    require(decoded == header, "encoded header decodes to another header: " + encoded.toStdString());
    require(encodeKeyHeader(decoded) == encoded, "header encoding is not stable: " + encoded.toStdString());
}

}  // namespace tarnwell::fuzz
