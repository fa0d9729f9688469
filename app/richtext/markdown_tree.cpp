/*
 * Turns md4c's stream of enter, leave and text callbacks into a tree of MarkdownNode.
 * parseMarkdown hands md_parse a local TreeBuilder through the user pointer, and the callbacks run
 * before md_parse returns, so the builder can live on the stack. Enter callbacks open a node, text
 * goes to the innermost open one and leave callbacks close it, so the enter and leave sides must
 * skip the same types. Inside an image no nodes are opened; a depth counter keeps the pairs
 * matched instead.
 */
#include "app/richtext/markdown_tree.h"

#include <md4c.h>

namespace tarnwell {

namespace {

struct TreeBuilder {
    MarkdownNode root;
    // The path from root to the innermost open node, as raw pointers into the children lists.
    // Appending to a list can move its elements, but a node gets new children only while it is
    // last here, when its earlier children are closed and no longer pointed to. The first entry is
    // the address of root, so a builder must not be copied or moved once made.
    QList<MarkdownNode*> open{&root};
    int imageDepth = 0;  // text inside an image is its alt text, which the renderers do not show

    void enter(QString tag, QString href = {}) {
        MarkdownNode& parent = *open.last();
        parent.children.append(MarkdownNode{std::move(tag), {}, std::move(href), {}});
        open.append(&parent.children.last());
    }
    void leave() {
        // The root is not removed, so open.last() stays valid.
        if (open.size() > 1) open.removeLast();
    }
    void addText(const QString& text) {
        if (imageDepth > 0 || text.isEmpty()) return;
        QList<MarkdownNode>& children = open.last()->children;
        // Text arrives in pieces, for instance around a soft break: a, newline and b become one
        // node.
        if (!children.isEmpty() && children.last().isText())
            children.last().text += text;
        else
            children.append(MarkdownNode{{}, text, {}, {}});
    }
};

QString attributeText(const MD_ATTRIBUTE& attribute) {
    // md4c strings are not null-terminated; the size in bytes marks the end.
    return QString::fromUtf8(attribute.text, static_cast<qsizetype>(attribute.size));
}

QString blockTag(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
    case MD_BLOCK_QUOTE: return QStringLiteral("blockquote");
    case MD_BLOCK_UL: return QStringLiteral("ul");
    case MD_BLOCK_OL: return QStringLiteral("ol");
    case MD_BLOCK_LI: return QStringLiteral("li");
    case MD_BLOCK_HR: return QStringLiteral("hr");
    case MD_BLOCK_H: return QStringLiteral("h%1").arg(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
    case MD_BLOCK_CODE: return QStringLiteral("pre");
    case MD_BLOCK_HTML: return {};
    case MD_BLOCK_P: return QStringLiteral("p");
    case MD_BLOCK_TABLE: return QStringLiteral("table");
    case MD_BLOCK_THEAD: return QStringLiteral("thead");
    case MD_BLOCK_TBODY: return QStringLiteral("tbody");
    case MD_BLOCK_TR: return QStringLiteral("tr");
    case MD_BLOCK_TH: return QStringLiteral("th");
    case MD_BLOCK_TD: return QStringLiteral("td");
    default: return QStringLiteral("div");
    }
}

QString spanTag(MD_SPANTYPE type) {
    switch (type) {
    case MD_SPAN_EM: return QStringLiteral("em");
    case MD_SPAN_STRONG: return QStringLiteral("strong");
    case MD_SPAN_A: return QStringLiteral("a");
    case MD_SPAN_IMG: return QStringLiteral("img");
    case MD_SPAN_CODE: return QStringLiteral("code");
    case MD_SPAN_DEL: return QStringLiteral("del");
    default: return QStringLiteral("span");
    }
}

}  // namespace

// Nothing is put between nodes, and a br has no text of its own: a, br, b gives ab.
QString MarkdownNode::textContent() const {
    if (isText()) return text;
    QString joined;
    for (const MarkdownNode& child : children) joined += child.textContent();
    return joined;
}

QList<MarkdownNode> parseMarkdown(const QString& markdown, MarkdownDialect dialect) {
    const QByteArray input = markdown.toUtf8();
    TreeBuilder builder;
    MD_PARSER parser{};
    parser.abi_version = 0;
    // Tables and strike-through are extensions, so the table tags and del come up only with
    // GitHub.
    parser.flags = dialect == MarkdownDialect::GitHub ? MD_DIALECT_GITHUB : MD_DIALECT_COMMONMARK;
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* user) -> int {
        auto& tree = *static_cast<TreeBuilder*>(user);
        if (type == MD_BLOCK_DOC) return 0;
        // An HTML block is a bare text node of the document.
        if (type == MD_BLOCK_HTML) return 0;
        tree.enter(blockTag(type, detail));
        return 0;
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void*, void* user) -> int {
        // The types skipped on entry are skipped here too: a leave without its enter would close
        // the parent too early.
        if (type != MD_BLOCK_DOC && type != MD_BLOCK_HTML) static_cast<TreeBuilder*>(user)->leave();
        return 0;
    };
    parser.enter_span = [](MD_SPANTYPE type, void* detail, void* user) -> int {
        auto& tree = *static_cast<TreeBuilder*>(user);
        if (tree.imageDepth > 0) {
            if (type == MD_SPAN_IMG) ++tree.imageDepth;
            return 0;
        }
        QString href;
        if (type == MD_SPAN_A) href = attributeText(static_cast<MD_SPAN_A_DETAIL*>(detail)->href);
        tree.enter(spanTag(type), href);
        if (type == MD_SPAN_IMG) tree.imageDepth = 1;
        return 0;
    };
    parser.leave_span = [](MD_SPANTYPE type, void*, void* user) -> int {
        auto& tree = *static_cast<TreeBuilder*>(user);
        // With an image inside another's alt text the depth goes 1, 2, 1, 0, and the step to 0
        // closes the outer img. Other spans in alt text find the depth above 0 and close nothing,
        // as they opened nothing.
        if (type == MD_SPAN_IMG) --tree.imageDepth;
        if (tree.imageDepth == 0) tree.leave();
        return 0;
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) -> int {
        auto& tree = *static_cast<TreeBuilder*>(user);
        switch (type) {
        case MD_TEXT_NULLCHAR: tree.addText(QString(QChar::ReplacementCharacter)); break;
        case MD_TEXT_BR:
            // addText drops alt text by itself, but a br is a node and needs its own check.
            if (tree.imageDepth == 0) {
                tree.enter(QStringLiteral("br"));
                tree.leave();
            }
            break;
        case MD_TEXT_SOFTBR: tree.addText(QStringLiteral("\n")); break;
        default: tree.addText(QString::fromUtf8(text, static_cast<qsizetype>(size))); break;
        }
        return 0;
    };
    md_parse(input.constData(), static_cast<MD_SIZE>(input.size()), &parser, &builder);
    return builder.root.children;
}

}  // namespace tarnwell
