/*
 * Creates labels fixed to Qt::PlainText, so Qt never guesses from the text whether it is markup.
 */
#include "app/ui/plain_label.h"

namespace tarnwell {

QLabel* plainLabel(const QString& text, const QString& key, LabelWrap wrap) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap == LabelWrap::words);
    if (!key.isEmpty()) label->setObjectName(key);
    return label;
}

}  // namespace tarnwell
