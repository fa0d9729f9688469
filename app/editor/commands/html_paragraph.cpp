#include "app/editor/commands/html_paragraph.h"

namespace tarnwell {

QString escapeHtml(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    escaped.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    escaped.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    escaped.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    return escaped;
}

QString appendHtmlParagraph(const std::optional<QString>& html, const QString& text) {
    return html.value_or(QString()) + QStringLiteral("<p>") + escapeHtml(text) + QStringLiteral("</p>");
}

}  // namespace tarnwell
