#pragma once
// Labels that show their text as it is: model, node and file text never turns into markup.

#include <QLabel>
#include <QString>

namespace tarnwell {

enum class LabelWrap { words, none };

// Plain text, word-wrapped unless told otherwise, keyed when a key is given.
QLabel* plainLabel(const QString& text, const QString& key = {}, LabelWrap wrap = LabelWrap::words);

}  // namespace tarnwell
