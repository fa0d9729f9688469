#include "app/share/share_container.h"
#include "app/share/share_errors.h"
#include "app/share/transfer_validation.h"
#include "fuzz/fuzz_targets.h"

namespace tarnwell::fuzz {

namespace {

// Everything before the key is derived: framing and header.
void readContainer(QByteArrayView file) {
    ShareHeader header;
    try {
        header = readShareHeader(file);
    } catch (const ShareError&) {
        return;
    }
    const OrderedJson written = header.toJson();
    require(ShareHeader::fromJson(written) == header, "a header reads back as another: " + compactJson(written));
}

// What a decrypted file holds, as the reader takes it after the tag.
void readPlaintext(QByteArrayView plaintext) {
    TransferPayload payload;
    try {
        payload = readSharePlaintext(plaintext);
    } catch (const ShareError&) {
        return;
    }
    const OrderedJson written = payload.toJson();
    require(TransferPayload::fromJson(written) == payload, "a payload reads back as another: " + compactJson(written));
    ValidatedTransfer validated;
    try {
        validated = validateTransfer(upgradeTransferPayload(payload));
    } catch (const ShareError&) {
        return;
    }
    const ValidatedTransfer again = validateTransfer(validated.payload);
    require(again.warnings.isEmpty() && again.payload == validated.payload,
            "a repaired payload needs repairs again: " + compactJson(validated.payload.toJson()));
}

}  // namespace

void fuzzShareFile(QByteArrayView input) {
    if (input.isEmpty()) return;
    const QByteArrayView rest = input.sliced(1);
    switch (quint8(input[0]) % 3) {
    case 0:
        readContainer(rest);
        break;
    case 1:
        // Raw bytes as the gzip stream: the decoder and its cap.
        try {
            require(inflateSharePayload(rest).size() <= kSharePlaintextLimit, "inflated past the cap");
        } catch (const ShareError&) {
        }
        break;
    default:
        readPlaintext(gzipSharePayload(rest));
        break;
    }
}

}  // namespace tarnwell::fuzz
