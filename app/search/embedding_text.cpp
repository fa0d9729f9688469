#include "app/search/embedding_text.h"

#include <cstring>

namespace tarnwell {

namespace {

constexpr qsizetype kClipLength = 100;

// The blanks of "\s" with Unicode properties (as PCRE2 has them, so also U+180E); none lies
// outside the Basic Multilingual Plane.
bool isBlank(char16_t unit) { return QChar::isSpace(unit) || unit == 0x180e; }

bool isLetter(QChar unit, char lower) {
    return unit.unicode() == char16_t(lower) || unit.unicode() == char16_t(lower - 32);
}

// The length of the line or block end "<br\s*/?>", "</p>" or "</div>" (any case) at `at`, else 0.
qsizetype breakLength(QStringView text, qsizetype at) {
    const auto letters = [&](qsizetype from, const char* word) {
        for (qsizetype k = 0; word[k]; ++k)
            if (from + k >= text.size() || !isLetter(text[from + k], word[k])) return false;
        return true;
    };
    if (letters(at + 1, "br")) {
        qsizetype end = at + 3;
        while (end < text.size() && isBlank(text[end].unicode())) ++end;
        if (end < text.size() && text[end] == u'/') ++end;
        return end < text.size() && text[end] == u'>' ? end + 1 - at : 0;
    }
    if (at + 1 >= text.size() || text[at + 1] != u'/') return 0;
    for (const char* word : {"p", "div"}) {
        const qsizetype end = at + 2 + qsizetype(std::strlen(word));
        if (letters(at + 2, word) && end < text.size() && text[end] == u'>') return end + 1 - at;
    }
    return 0;
}

// Each line or block end, then each remaining tag ("<" up to the next ">", at least one character
// between), becomes a blank. Neither pass makes the text longer.
QString blankTags(QStringView html) {
    QString once(html.size(), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(once.data());
    qsizetype n = 0;
    for (qsizetype i = 0; i < html.size();) {
        const qsizetype length = html[i] == u'<' ? breakLength(html, i) : 0;
        if (length > 0) {
            out[n++] = u' ';
            i += length;
        } else {
            out[n++] = html[i++].unicode();
        }
    }
    once.truncate(n);
    n = 0;
    qsizetype close = -2;  // the first ">" from some earlier i + 2 on; -1 once there is none
    for (qsizetype i = 0; i < once.size();) {
        if (out[i] == u'<' && i + 1 < once.size() && out[i + 1] != u'>') {
            if (close != -1 && close < i + 2) close = once.indexOf(u'>', i + 2);
            if (close >= 0) {
                out[n++] = u' ';
                i = close + 1;
                continue;
            }
        }
        out[n++] = out[i++];
    }
    once.truncate(n);
    return once;
}

}  // namespace

QString squeezeWhitespace(const QString& text) {
    // Text that is not valid UTF-16 is left as it is, as the regular expression left it before.
    if (!QStringView(text).isValidUtf16()) return text.trimmed();
    QString squeezed(text.size(), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(squeezed.data());
    qsizetype n = 0;
    bool inBlanks = false;
    for (const QChar unit : text) {
        const bool blank = isBlank(unit.unicode());
        if (!blank)
            out[n++] = unit.unicode();
        else if (!inBlanks)
            out[n++] = u' ';
        inBlanks = blank;
    }
    squeezed.truncate(n);
    return std::move(squeezed).trimmed();
}

QString stripHtmlForEmbedding(const QString& html) {
    if (html.isEmpty()) return {};
    QString text = QStringView(html).isValidUtf16() ? blankTags(html) : html;
    if (text.contains(u'&')) {
        text.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
        text.replace(QLatin1String("&amp;"), QLatin1String("&"));
        text.replace(QLatin1String("&lt;"), QLatin1String("<"));
        text.replace(QLatin1String("&gt;"), QLatin1String(">"));
        text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    }
    return squeezeWhitespace(text);
}

QString embeddingPlainText(const QString& text) { return squeezeWhitespace(stripHtmlForEmbedding(text)); }

QString clipToWordBoundary(const QString& text) {
    if (text.size() <= kClipLength) return text;
    QString piece = text.left(kClipLength);
    if (text.at(kClipLength) != QLatin1Char(' ')) {
        const qsizetype lastBlank = piece.lastIndexOf(QLatin1Char(' '));
        if (lastBlank < 0) return piece;
        piece.truncate(lastBlank);
    }
    while (!piece.isEmpty() && piece.back().isSpace()) piece.chop(1);
    return piece;
}

QString embeddingTextForNode(const QString& modelId, const std::optional<QString>& detailHtml,
                             const std::optional<QString>& noteHtml, const QString& title) {
    const QString detail = embeddingPlainText(detailHtml.value_or(QString()));
    const QString note = embeddingPlainText(noteHtml.value_or(QString()));
    if (modelId == QLatin1String(kOnnxEmbeddingModelId)) {
        const QString trimmedTitle = title.trimmed();
        const QString body = clipToWordBoundary(squeezeWhitespace(detail + QLatin1Char(' ') + note));
        return QString(trimmedTitle + QStringLiteral(". ") + trimmedTitle + QStringLiteral(". ") + body).trimmed();
    }
    return QString(title + QLatin1Char('\n') + detail + QLatin1Char('\n') + note).trimmed();
}

}  // namespace tarnwell
