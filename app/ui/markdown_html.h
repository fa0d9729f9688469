#pragma once

#include <QString>

namespace tarnwell {

// GitHub-flavoured Markdown as HTML (md4c). Raw HTML in the text is escaped, not passed on.
QString markdownToHtml(const QString& markdown);

}  // namespace tarnwell
