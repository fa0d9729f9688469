#include "app/llm/agent/tool_argument_text.h"

#include <QStringView>

namespace tarnwell {

namespace {

// How many UTF-16 units the first `characters` code points of the text take, and how many code
// points the text has in all.
std::pair<qsizetype, qsizetype> unitsOfFirst(QStringView text, qsizetype characters) {
    qsizetype units = 0;
    qsizetype counted = 0;
    for (qsizetype at = 0; at < text.size(); ++counted) {
        const qsizetype width = text[at].isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate() ? 2 : 1;
        if (counted < characters) units += width;
        at += width;
    }
    return {units, counted};
}

}  // namespace

QString quotedArgument(const QString& text) {
    const auto [kept, characters] = unitsOfFirst(text, kQuotedArgumentChars);
    if (characters <= kQuotedArgumentChars) return u'"' + text + u'"';
    return u'"' + text.first(kept) + QStringLiteral("\u2026\" (") + QString::number(characters) +
           QStringLiteral(" characters)");
}

QString echoedToolName(const QString& name) {
    const auto [kept, characters] = unitsOfFirst(name, kQuotedArgumentChars);
    return characters <= kQuotedArgumentChars ? name : name.first(kept) + u'\u2026';
}

}  // namespace tarnwell
