#pragma once

#include <QString>

#include <optional>

namespace tarnwell {

// "&" first, so the entities of the other replacements are not escaped again.
QString escapeHtml(const QString& text);
// The HTML (empty when none) followed by the text as one escaped paragraph.
QString appendHtmlParagraph(const std::optional<QString>& html, const QString& text);

}  // namespace tarnwell
