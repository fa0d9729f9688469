#include "app/richtext/text_document_delta.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace tarnwell {

namespace {

// The background colour text as the delta had it, so that reading gives back the same text.
constexpr int kBackgroundTextProperty = QTextFormat::UserProperty + 1;

}  // namespace

QTextCharFormat charFormatOfAttributes(const QJsonObject& attributes) {
    QTextCharFormat format;
    if (attributes.value(u"bold") == QJsonValue(true)) format.setFontWeight(QFont::Bold);
    if (attributes.value(u"italic") == QJsonValue(true)) format.setFontItalic(true);
    if (attributes.value(u"underline") == QJsonValue(true)) format.setFontUnderline(true);
    if (attributes.value(u"strike") == QJsonValue(true)) format.setFontStrikeOut(true);
    const QJsonValue background = attributes.value(u"background");
    if (background.isString() && !background.toString().isEmpty()) {
        format.setBackground(QColor::fromString(background.toString()));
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
        if (i == ops.size() - 1 && text.endsWith(u'\n')) text.chop(1);
        cursor.insertText(text, format);
    }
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
        delta.insert(QStringLiteral("\n"));
    }
    return delta;
}

}  // namespace tarnwell
