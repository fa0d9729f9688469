#include "app/core/uuid.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <sys/random.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tarnwell {

namespace {

// Random bytes from the kernel; Qt's system source, which falls back on /dev/urandom, without
// getrandom.
void fillRandom(unsigned char* out, size_t size) {
    size_t filled = 0;
    while (filled < size) {
        const ssize_t got = getrandom(out + filled, size - filled, 0);
        if (got > 0) {
            filled += size_t(got);
        } else if (got < 0 && errno != EINTR) {
            QRandomGenerator::system()->generate(out + filled, out + size);
            filled = size;
        }
    }
}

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
        fillRandom(bytes_.data(), bytes_.size());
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

void markVersionFour(unsigned char* bytes) {
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

void randomUuidBytes(std::array<unsigned char, 16>& bytes) {
    thread_local RandomBlock random;
    random.take(bytes.data(), bytes.size());
    markVersionFour(bytes.data());
}

// The hyphenated lower-case form orders as the bytes do.
void writeUuidText(const std::array<unsigned char, 16>& bytes, char16_t* out) {
#if defined(__SSE2__)
    // All 32 digits at once: an import writes an id per node.
    const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data()));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(value, 4), nibble);
    const __m128i low = _mm_and_si128(value, nibble);
    const auto digits = [](__m128i n) {
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
        return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letters);
    };
    const __m128i first = digits(_mm_unpacklo_epi8(high, low));  // digits of bytes 0-7
    const __m128i second = digits(_mm_unpackhi_epi8(high, low));  // of bytes 8-15
    const __m128i zero = _mm_setzero_si128();
    const auto at = [out](int place) { return reinterpret_cast<__m128i*>(out + place); };
    const __m128i units1 = _mm_unpackhi_epi8(first, zero);
    const __m128i units2 = _mm_unpacklo_epi8(second, zero);
    _mm_storeu_si128(at(0), _mm_unpacklo_epi8(first, zero));
    _mm_storel_epi64(at(9), units1);
    _mm_storel_epi64(at(14), _mm_unpackhi_epi64(units1, units1));
    _mm_storel_epi64(at(19), units2);
    _mm_storel_epi64(at(24), _mm_unpackhi_epi64(units2, units2));
    _mm_storeu_si128(at(28), _mm_unpackhi_epi8(second, zero));
    out[8] = out[13] = out[18] = out[23] = u'-';
#else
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
#endif
}

}  // namespace

void writeUuidV4(char16_t* out) {
    std::array<unsigned char, 16> bytes;
    randomUuidBytes(bytes);
    writeUuidText(bytes, out);
}

AscendingUuidsV4::AscendingUuidsV4(qsizetype count) {
    std::vector<Id> drawn(size_t(std::max<qsizetype>(count, 0)));
    // The whole batch's bytes in one go, each id then read from its own sixteen.
    fillRandom(reinterpret_cast<unsigned char*>(drawn.data()), drawn.size() * sizeof(Id));
    for (Id& id : drawn) {
        std::array<unsigned char, 16> bytes;
        std::memcpy(bytes.data(), &id, bytes.size());
        markVersionFour(bytes.data());
        id = {qFromBigEndian<quint64>(bytes.data()), qFromBigEndian<quint64>(bytes.data() + 8)};
    }
    // Random ids spread evenly over their leading bits: placed by those into buckets of about
    // four, they leave a few to sort per bucket, where sorting them all took a tenth of a large
    // map's read.
    const int bits = std::clamp(int(std::bit_width(drawn.size())) - 2, 0, 24);
    const int shift = 64 - bits;
    const auto bucketOf = [&](const Id& id) { return bits == 0 ? size_t(0) : size_t(id.high >> shift); };
    std::vector<quint32> starts((size_t{1} << bits) + 1, 0);
    for (const Id& id : drawn) ++starts[bucketOf(id) + 1];
    for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    ids_.resize(drawn.size());
    std::vector<quint32> ends(starts.begin(), starts.end() - 1);
    for (const Id& id : drawn) ids_[ends[bucketOf(id)]++] = id;
    // A bucket far fuller than the rest is sorted whole; the few ids of the others are put in
    // order by one pass of insertion, which moves none of them past its bucket.
    constexpr quint32 kFull = 32;
    for (size_t b = 0; b + 1 < starts.size(); ++b)
        if (starts[b + 1] - starts[b] > kFull) std::sort(ids_.begin() + starts[b], ids_.begin() + starts[b + 1]);
    for (size_t i = 1; i < ids_.size(); ++i) {
        const Id id = ids_[i];
        size_t j = i;
        for (; j > 0 && id < ids_[j - 1]; --j) ids_[j] = ids_[j - 1];
        ids_[j] = id;
    }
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
