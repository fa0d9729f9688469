#include "app/core/map_file_characters.h"

namespace tarnwell {

namespace {

// The length of the forbidden character at `at` (a unit, or none of a pair), or 0.
qsizetype forbiddenLength(QStringView text, qsizetype at) {
    const char16_t c = text[at].unicode();
    if (c < 0x20 || c >= 0xFFFE) return isMapFileCharacter(c) ? 0 : 1;
    if (QChar::isHighSurrogate(c)) return at + 1 < text.size() && QChar::isLowSurrogate(text[at + 1].unicode()) ? 0 : 1;
    return QChar::isLowSurrogate(c) ? 1 : 0;
}

}  // namespace

qsizetype leaveOutForbiddenCharacters(QString& text) {
    // Read through a view first: most texts hold none, and are neither copied nor changed.
    const QStringView view(text);
    qsizetype first = 0;
    for (; first < view.size(); ++first) {
        if (forbiddenLength(view, first)) break;
        if (QChar::isHighSurrogate(view[first].unicode())) ++first;
    }
    if (first >= view.size()) return 0;
    QString kept;
    kept.reserve(view.size() - 1);
    kept.append(view.first(first));
    qsizetype leftOut = 0;
    for (qsizetype at = first; at < view.size(); ++at) {
        if (forbiddenLength(view, at)) {
            ++leftOut;
            continue;
        }
        kept.append(view[at]);
        if (QChar::isHighSurrogate(view[at].unicode())) kept.append(view[++at]);
    }
    text = std::move(kept);
    return leftOut;
}

}  // namespace tarnwell
