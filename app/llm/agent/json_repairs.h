#pragma once
// Textual repairs for the near-JSON that models write.

#include <QString>
#include <QStringList>

namespace tarnwell {

// Drops "//" comments (the line break stays) and "/* */" comments outside strings; an unended
// comment drops the rest of the text.
QString stripJsonComments(const QString& text);
// Puts the missing comma after a string that ends a line when the next line starts with a string.
QString joinSplitStringLines(const QString& text);
// Quotes a listed key that lacks its opening quote or both quotes, after "{", "[" or ",".
QString repairJsonKeyQuotes(const QString& text, const QStringList& keys);

}  // namespace tarnwell
