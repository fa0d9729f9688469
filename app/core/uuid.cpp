#include "app/core/uuid.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tarnwell {

namespace {

// Random bytes fetched from the kernel a block at a time: an import makes an id per node, and
// the processor's random instruction (what QUuid::createUuid uses) costs a microsecond or more
// per call on some machines.
class RandomBlock {
public:
    void take(unsigned char* out, size_t count) {
        if (used_ + count > bytes_.size()) refill();
        std::memcpy(out, bytes_.data() + used_, count);
        // Never handed out twice.
        std::memset(bytes_.data() + used_, 0, count);
        used_ += count;
    }

private:
    void refill() {
        size_t filled = 0;
        while (filled < bytes_.size()) {
            const ssize_t got = getrandom(bytes_.data() + filled, bytes_.size() - filled, 0);
            if (got > 0) {
                filled += size_t(got);
            } else if (got < 0 && errno != EINTR) {
                // No getrandom: Qt's system source, which falls back on /dev/urandom.
                QRandomGenerator::system()->generate(bytes_.begin() + filled, bytes_.end());
                filled = bytes_.size();
            }
        }
        used_ = 0;
    }

    std::array<unsigned char, 4096> bytes_{};
    size_t used_ = sizeof bytes_;
};

}  // namespace

QString uuidV4() {
    QString text(36, Qt::Uninitialized);
    writeUuidV4(reinterpret_cast<char16_t*>(text.data()));
    return text;
}

namespace {

void randomUuidBytes(std::array<unsigned char, 16>& bytes) {
    thread_local RandomBlock random;
    random.take(bytes.data(), bytes.size());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

// The hyphenated lower-case form orders as the bytes do.
void writeUuidText(const std::array<unsigned char, 16>& bytes, char16_t* out) {
    // Both digits of a byte at once, each byte at its fixed place: an import makes an id per node.
    static constexpr auto kDigits = [] {
        constexpr char16_t hex[] = u"0123456789abcdef";
        std::array<std::array<char16_t, 2>, 256> digits{};
        for (size_t b = 0; b < digits.size(); ++b) digits[b] = {hex[b >> 4], hex[b & 0x0F]};
        return digits;
    }();
    static constexpr std::array<unsigned char, 16> kPlaces{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    for (size_t i = 0; i < kPlaces.size(); ++i) std::memcpy(out + kPlaces[i], kDigits[bytes[i]].data(), 4);
    out[8] = out[13] = out[18] = out[23] = u'-';
}

}  // namespace

void writeUuidV4(char16_t* out) {
    std::array<unsigned char, 16> bytes;
    randomUuidBytes(bytes);
    writeUuidText(bytes, out);
}

AscendingUuidsV4::AscendingUuidsV4(qsizetype count) : ids_(size_t(std::max<qsizetype>(count, 0))) {
    std::array<unsigned char, 16> bytes;
    for (Id& id : ids_) {
        randomUuidBytes(bytes);
        id = {qFromBigEndian<quint64>(bytes.data()), qFromBigEndian<quint64>(bytes.data() + 8)};
    }
    std::sort(ids_.begin(), ids_.end());
}

void AscendingUuidsV4::writeNext(char16_t* out) {
    if (next_ >= ids_.size()) return writeUuidV4(out);
    const Id& id = ids_[next_++];
    std::array<unsigned char, 16> bytes;
    qToBigEndian(id.high, bytes.data());
    qToBigEndian(id.low, bytes.data() + 8);
    writeUuidText(bytes, out);
}

QString AscendingUuidsV4::next() {
    QString text(36, Qt::Uninitialized);
    writeNext(reinterpret_cast<char16_t*>(text.data()));
    return text;
}

}  // namespace tarnwell
