#include "app/core/shared_text_blocks.h"

#include <algorithm>

namespace tarnwell {

char16_t* SharedTextBlocks::room(qsizetype size) {
    // Each text is ended by a zero, as Qt's texts are.
    if (block_.isNull() || used_ + size + 1 > block_.size()) {
        constexpr qsizetype kBlockUnits = 8192;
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
    block.d_ptr()->ref();
    return QString(QString::DataPointer(block.d_ptr(), begin, size));
}

QString SharedTextBlocks::text(std::string_view utf8) {
    const qsizetype size = qsizetype(utf8.size());
    char16_t* out = room(size);
    unsigned char any = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(utf8[size_t(i)]);
        any |= c;
        out[i] = c;
    }
    if (any >= 0x80) return QString::fromUtf8(utf8.data(), size);
    return take(size);
}

}  // namespace tarnwell
