/*
 * Keeps the existing HTML as it is and escapes only the new text; empty text still adds "<p></p>".
 */
#include "app/editor/commands/html_paragraph.h"

namespace tarnwell {

QString appendHtmlParagraph(const std::optional<QString>& html, const QString& text) {
    return html.value_or(QString()) + QStringLiteral("<p>") + escapeHtml(text) + QStringLiteral("</p>");
}

}  // namespace tarnwell
