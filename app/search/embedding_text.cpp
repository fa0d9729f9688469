#include "app/search/embedding_text.h"

#include <QRegularExpression>

namespace tarnwell {

namespace {

constexpr qsizetype kClipLength = 100;

const QRegularExpression& whitespaceRuns() {
    static const QRegularExpression pattern(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

}  // namespace

QString squeezeWhitespace(const QString& text) {
    QString squeezed = text;
    squeezed.replace(whitespaceRuns(), QStringLiteral(" "));
    return squeezed.trimmed();
}

QString stripHtmlForEmbedding(const QString& html) {
    if (html.isEmpty()) return {};
    static const QRegularExpression breaks(QStringLiteral("<br\\s*/?>|</p>|</div>"),
                                           QRegularExpression::CaseInsensitiveOption |
                                               QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression tags(QStringLiteral("<[^>]+>"));
    QString text = html;
    text.replace(breaks, QStringLiteral(" "));
    text.replace(tags, QStringLiteral(" "));
    text.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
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
