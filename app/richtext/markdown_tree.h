#pragma once
// A Markdown text parsed by md4c into a small tree of elements and raw text (no HTML encoding: the
// renderers escape what they write). Inline HTML arrives as text; images keep no content.

#include <QList>
#include <QString>

namespace tarnwell {

struct MarkdownNode {
    QString tag;   // empty for a text node; else "p", "h1".."h6", "ul", "ol", "li", "blockquote", "pre",
                   // "hr", "table" (and its rows and cells), "strong", "em", "del", "code", "a", "img", "br"
    QString text;  // a text node's raw text
    QString href;  // "a" only, as written
    QList<MarkdownNode> children;

    bool isText() const { return tag.isEmpty(); }
    // The raw text of every text node below, joined.
    QString textContent() const;
};

enum class MarkdownDialect { CommonMark, GitHub };

// The document's top-level nodes. HTML blocks become bare text nodes.
QList<MarkdownNode> parseMarkdown(const QString& markdown, MarkdownDialect dialect);

}  // namespace tarnwell
