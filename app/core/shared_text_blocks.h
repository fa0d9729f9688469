#pragma once

#include <QString>

#include <string_view>

namespace tarnwell {

// Texts of many records laid side by side in shared blocks: an allocation for each text of a large
// map costs more than making the text. A text holds its block as a copy of a shared text would:
// changing it copies it out first, and the block goes with its last text.
class SharedTextBlocks {
public:
    SharedTextBlocks() = default;
    // Two copies would write into the same room.
    SharedTextBlocks(const SharedTextBlocks&) = delete;
    SharedTextBlocks& operator=(const SharedTextBlocks&) = delete;
    SharedTextBlocks(SharedTextBlocks&&) noexcept = default;
    SharedTextBlocks& operator=(SharedTextBlocks&&) noexcept = default;

    // Room for `size` units, to be written before take().
    char16_t* room(qsizetype size);
    // The first `size` units (at most the room's) written at the last room(), as a text.
    QString take(qsizetype size);
    // The UTF-8 text; in a block when it is all ASCII, any other is converted by Qt on its own.
    QString text(std::string_view utf8);

private:
    QString block_;
    qsizetype used_ = 0;
};

}  // namespace tarnwell
