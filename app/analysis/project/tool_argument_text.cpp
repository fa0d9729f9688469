/*
 * Quotes an argument for a message, shortening long text and adding its full length.
 */
#include "app/analysis/project/tool_argument_text.h"

namespace tarnwell {

QString quotedArgument(const QString& text) {
    if (text.size() <= kQuotedArgumentChars) return u'"' + text + u'"';
    qsizetype kept = kQuotedArgumentChars;
    // Never half of a surrogate pair.
    if (text[kept - 1].isHighSurrogate()) --kept;
    // The count covers the whole text, not the kept part.
    return u'"' + text.first(kept) + QStringLiteral("\u2026\" (") + QString::number(text.size()) +
           QStringLiteral(" characters)");
}

}  // namespace tarnwell
