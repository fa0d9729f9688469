#pragma once

#include "app/richtext/note_html.h"

#include <QString>

#include <optional>

namespace tarnwell {

// The HTML (empty when none) followed by the text as one escaped paragraph.
QString appendHtmlParagraph(const std::optional<QString>& html, const QString& text);

}  // namespace tarnwell
