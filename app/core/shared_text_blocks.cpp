/*
 * Places many short texts in one block of UTF-16 units and hands out QStrings that point into it.
 * room finds space, the caller writes there, and take turns it into a text and moves used_ on;
 * until take is called, the same space is offered again.
 */
#include "app/core/shared_text_blocks.h"

#include "app/core/utf8_text.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwell {

char16_t* SharedTextBlocks::room(qsizetype size) {
    // Each text is ended by a zero, as Qt's texts are.
    if (block_.isNull() || used_ + size + 1 > block_.size()) {
        constexpr qsizetype kBlockUnits = 8192;
        // A text of 8192 units or more gets a block of its own size. Texts in the former block
        // keep it alive through their references.
        block_ = QString(std::max(kBlockUnits, size + 1), Qt::Uninitialized);
        used_ = 0;
    }
    return block_.data_ptr().data() + used_;
}

QString SharedTextBlocks::take(qsizetype size) {
    QString::DataPointer& block = block_.data_ptr();
    char16_t* begin = block.data() + used_;
    begin[size] = u'\0';
    used_ += size + 1;
    // The DataPointer built below takes over one reference without adding it, so it is counted
    // here first.
    block.d_ptr()->ref();
    return QString(QString::DataPointer(block.d_ptr(), begin, size));
}

QString SharedTextBlocks::text(std::string_view utf8) {
    const qsizetype size = qsizetype(utf8.size());
    char16_t* out = room(size);
    unsigned char any = 0;
    qsizetype i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time where the processor can: a reader lays a text of every record here.
    const __m128i zero = _mm_setzero_si128();
    __m128i anyBlock = zero;
    for (; i + 16 <= size; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(utf8.data() + i));
        anyBlock = _mm_or_si128(anyBlock, bytes);
        // Interleaving with zeros widens each ASCII byte to one 16-bit unit, eight from each half.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(bytes, zero));
    }
    if (_mm_movemask_epi8(anyBlock) != 0) any = 0x80;
#endif
    for (; i < size; ++i) {
        const auto c = static_cast<unsigned char>(utf8[size_t(i)]);
        any |= c;
        out[i] = c;
    }
    // What was written to the room is dropped: used_ hasn't moved, so the next text overwrites it.
    if (any >= 0x80) return fromUtf8(utf8);
    return take(size);
}

}  // namespace tarnwell
