/*
 * Patches almost-valid JSON text with three independent passes, each taking a string and returning
 * a changed copy. Comment removal walks the text character by character and follows string state;
 * the missing-comma and key-quote passes are regular-expression replacements.
 */
#include "app/llm/agent/json_repairs.h"

#include "app/core/json.h"

#include <QRegularExpression>

namespace tarnwell {

QString stripJsonComments(const QString& text) {
    QString out;
    out.reserve(text.size());
    JsonStringScan strings;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (strings.inString(c.unicode())) {
            out += c;
        } else if (c == u'/' && i + 1 < text.size() && text[i + 1] == u'/') {
            const qsizetype end = text.indexOf(u'\n', i + 2);
            if (end < 0) break;
            // Stops just before the line break, so the loop's increment lands on it and the next
            // round copies it.
            i = end - 1;
        } else if (c == u'/' && i + 1 < text.size() && text[i + 1] == u'*') {
            const qsizetype end = text.indexOf(QStringLiteral("*/"), i + 2);
            if (end < 0) break;
            // Points at the closing slash; the loop's increment then steps past it.
            i = end + 1;
        } else {
            out += c;
        }
    }
    return out;
}

QString joinSplitStringLines(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(R"re(("(?:[^"\\]|\\.)*")([ \t]*)\n([ \t]*"))re"));
    QString repaired = text;
    return repaired.replace(pattern, QStringLiteral("\\1,\\2\n\\3"));
}

QString repairJsonKeyQuotes(const QString& text, const QStringList& keys) {
    if (keys.isEmpty()) return text;
    QStringList escaped;
    // Keys go into a pattern as alternatives, so a name such as "a.b" must match literally.
    for (const QString& key : keys) escaped << QRegularExpression::escape(key);
    const QString names = escaped.join(u'|');
    // A key with only its closing quote, then a bare key.
    const QRegularExpression halfQuoted(QStringLiteral(R"re(([{\[,]\s*)(%1)"(\s*:))re").arg(names));
    const QRegularExpression bare(QStringLiteral(R"re(([{\[,]\s*)(%1)(\s*:))re").arg(names));
    QString repaired = text;
    // Turns {path": 1 into {"path": 1; the bare pass then leaves it alone, because a quote now
    // stands before the name.
    repaired.replace(halfQuoted, QStringLiteral("\\1\"\\2\"\\3"));
    repaired.replace(bare, QStringLiteral("\\1\"\\2\"\\3"));
    return repaired;
}

}  // namespace tarnwell
