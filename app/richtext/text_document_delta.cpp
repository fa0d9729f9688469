/*
 * Converts between delta attribute maps and Qt char formats, and uses that pair of conversions to
 * load, save, test and edit a QTextDocument. Loading sends ops through charFormatOfAttributes into
 * a cursor; saving walks blocks and fragments and goes back through attributesOfCharFormat. The
 * two conversions must mirror each other, since applyAttribute sends existing formats through
 * both.
 */
#include "app/richtext/text_document_delta.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <tuple>

namespace tarnwell {

namespace {

// The background colour text as the delta had it, so that reading gives back the same text.
constexpr int kBackgroundTextProperty = QTextFormat::UserProperty + 1;

}  // namespace

// A flag counts when it is the JSON value true; the string "true" or the number 1 sets nothing.
QTextCharFormat charFormatOfAttributes(const QJsonObject& attributes) {
    QTextCharFormat format;
    if (attributes.value(u"bold") == QJsonValue(true)) format.setFontWeight(QFont::Bold);
    if (attributes.value(u"italic") == QJsonValue(true)) format.setFontItalic(true);
    if (attributes.value(u"underline") == QJsonValue(true)) format.setFontUnderline(true);
    if (attributes.value(u"strike") == QJsonValue(true)) format.setFontStrikeOut(true);
    const QJsonValue background = attributes.value(u"background");
    if (background.isString() && !background.toString().isEmpty()) {
        format.setBackground(QColor::fromString(background.toString()));
        // The brush alone would give the colour back normalised: #ff0 would be read as #FFFF00 by
        // attributesOfCharFormat.
        format.setProperty(kBackgroundTextProperty, background.toString());
    }
    const QJsonValue link = attributes.value(u"link");
    if (link.isString() && !link.toString().isEmpty()) {
        format.setAnchor(true);
        format.setAnchorHref(link.toString());
    }
    return format;
}

QJsonObject attributesOfCharFormat(const QTextCharFormat& format) {
    QJsonObject attributes;
    if (format.fontWeight() >= QFont::Bold) attributes.insert(QStringLiteral("bold"), true);
    if (format.fontItalic()) attributes.insert(QStringLiteral("italic"), true);
    if (format.fontUnderline()) attributes.insert(QStringLiteral("underline"), true);
    if (format.fontStrikeOut()) attributes.insert(QStringLiteral("strike"), true);
    if (format.hasProperty(kBackgroundTextProperty))
        attributes.insert(QStringLiteral("background"), format.stringProperty(kBackgroundTextProperty));
    else if (format.background().style() != Qt::NoBrush)
        attributes.insert(QStringLiteral("background"), format.background().color().name().toUpper());
    if (format.isAnchor() && !format.anchorHref().isEmpty())
        attributes.insert(QStringLiteral("link"), format.anchorHref());
    return attributes;
}

namespace {

// Calls visit with the document range and format of each piece of a fragment inside the selection.
template <class Visit>
void forEachSelectedPiece(const QTextCursor& selection, Visit&& visit) {
    const int start = selection.selectionStart();
    const int end = selection.selectionEnd();
    // Paragraph breaks belong to no fragment, so they are not visited; the walk stops at the first
    // block starting at or after the end.
    for (QTextBlock block = selection.document()->findBlock(start); block.isValid() && block.position() < end;
         block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // Clips the fragment to the selection: for a selection 3 to 8 and a fragment 5 to 15
            // the piece is 5 to 8. A fragment outside gives an empty range and is skipped.
            const int from = std::max(start, fragment.position());
            const int to = std::min(end, fragment.position() + fragment.length());
            if (from < to) visit(from, to, fragment.charFormat());
        }
}

}  // namespace

bool selectionHasAttribute(const QTextCursor& selection, const QString& key) {
    if (!selection.hasSelection()) return attributesOfCharFormat(selection.charFormat()).contains(key);
    // Starts true, so a selection without text, such as a lone paragraph break, counts as carrying
    // the attribute.
    bool all = true;
    forEachSelectedPiece(selection, [&](int, int, const QTextCharFormat& format) {
        all = all && attributesOfCharFormat(format).contains(key);
    });
    return all;
}

void applyAttribute(QTextCursor& selection, const QString& key, const std::optional<QJsonValue>& value) {
    // Pieces are gathered before anything is changed, because setting a format can split or join
    // fragments under the running iteration. Formatting moves no text, so the stored positions
    // stay right. A caret yields no pieces and changes nothing.
    QList<std::tuple<int, int, QTextCharFormat>> pieces;
    forEachSelectedPiece(selection, [&](int from, int to, const QTextCharFormat& format) {
        QJsonObject attributes = attributesOfCharFormat(format);
        if (value)
            attributes.insert(key, *value);
        else
            attributes.remove(key);
        QTextCharFormat changed = charFormatOfAttributes(attributes);
        if (format.isImageFormat()) {
            // setCharFormat replaces the whole format, so an image must keep its image format and
            // name or the picture would be lost.
            QTextImageFormat image = format.toImageFormat();
            image.merge(changed);
            changed = image;
        }
        pieces.append({from, to, changed});
    });
    // A separate cursor leaves the caller's selection where it was, and the edit block makes the
    // change one undo step.
    QTextCursor edit(selection.document());
    edit.beginEditBlock();
    for (const auto& [from, to, format] : pieces) {
        edit.setPosition(from);
        edit.setPosition(to, QTextCursor::KeepAnchor);
        edit.setCharFormat(format);
    }
    edit.endEditBlock();
}

void setDocumentDelta(QTextDocument& document, const Delta& delta) {
    document.clear();
    QTextCursor cursor(&document);
    const QList<DeltaOp>& ops = delta.ops();
    for (qsizetype i = 0; i < ops.size(); ++i) {
        const DeltaOp& op = ops[i];
        const QTextCharFormat format = charFormatOfAttributes(op.attributes);
        if (!op.isText()) {
            QTextImageFormat image;
            image.merge(format);
            image.setName(std::get<QJsonObject>(op.insert).value(u"image").toString());
            cursor.insertImage(image);
            continue;
        }
        QString text = op.text();
        // A cleared document already has one block, which stands for the last newline: a\nb\n is
        // inserted as a\nb and gives two blocks. One newline is cut, so blank lines at the end
        // survive.
        if (i == ops.size() - 1 && text.endsWith(u'\n')) text.chop(1);
        cursor.insertText(text, format);
    }
    // Otherwise undo could take the loaded text out again.
    document.clearUndoRedoStacks();
}

Delta documentDelta(const QTextDocument& document) {
    Delta delta;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            const QTextFragment piece = fragment.fragment();
            if (!piece.isValid()) continue;
            const QTextCharFormat format = piece.charFormat();
            const QJsonObject attributes = attributesOfCharFormat(format);
            if (format.isImageFormat()) {
                // Neighbouring images with equal formats share one fragment, one character per
                // image, so three copies give three embeds.
                for (qsizetype n = 0; n < piece.length(); ++n)
                    delta.insertEmbed(QJsonObject{{QStringLiteral("image"), format.toImageFormat().name()}},
                                      attributes);
                continue;
            }
            QString text = piece.text();
            // A soft line break (Shift+Enter) is a line of its own in the delta.
            text.replace(QChar::LineSeparator, QLatin1Char('\n'));
            delta.insert(text, attributes);
        }
        // The newline carries no attributes. An empty document has one block and so gives a single
        // newline.
        delta.insert(QStringLiteral("\n"));
    }
    return delta;
}

}  // namespace tarnwell
