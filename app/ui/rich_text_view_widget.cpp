#include "app/ui/rich_text_view_widget.h"

#include "app/ui/copied_text_property.h"
#include "app/ui/safe_links.h"

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include <cmath>

namespace tarnwell {

RichTextView::RichTextView(QWidget* parent) : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Text wraps; only an object wider than the view (a display formula) makes it scroll sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTextInteractionFlags(Qt::TextBrowserInteraction);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    viewport()->setAutoFillBackground(false);
    document()->setDocumentMargin(0);
    connect(document(), &QTextDocument::contentsChanged, this, [this] { measured_.reset(); });
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        const QString target = url.toString();
        if (linkHandler_)
            linkHandler_(target);
        else
            openLinkExternally(target);
    });
}

void RichTextView::setContent(Filler filler) {
    filler_ = std::move(filler);
    filledWidth_ = -1;
    refill();
}

void RichTextView::setMaxLines(std::optional<int> maxLines) {
    maxLines_ = maxLines;
    refill();
}

QVariant RichTextView::loadResource(int, const QUrl&) { return {}; }

int RichTextView::heightForWidth(int width) const {
    // Layouts ask again and again while nothing changed; a long document's layout takes seconds.
    if (measured_ && measured_->width == width && measured_->font == document()->defaultFont())
        return measured_->height;
    QTextDocument* measured = document()->clone();
    // A clone lays inline objects (typeset formulas) out only with the handlers of the original.
    QAbstractTextDocumentLayout* original = document()->documentLayout();
    for (const QTextFormat& format : document()->allFormats())
        if (const int type = format.objectType(); type != QTextFormat::NoObject)
            if (auto* handler = dynamic_cast<QObject*>(original->handlerForObject(type)))
                measured->documentLayout()->registerHandler(type, handler);
    measured->setTextWidth(width);
    int height = int(std::ceil(measured->size().height()));
    if (measured->idealWidth() > width) height += horizontalScrollBar()->sizeHint().height();
    delete measured;
    measured_ = MeasuredHeight{width, document()->defaultFont(), height};
    return height;
}

QSize RichTextView::sizeHint() const {
    const int width = std::max(1, viewport()->width());
    return {QTextBrowser::sizeHint().width(), heightForWidth(width)};
}

void RichTextView::resizeEvent(QResizeEvent* event) {
    QTextBrowser::resizeEvent(event);
    if (maxLines_ && viewport()->width() != filledWidth_) refill();
    updateGeometry();
}

QMimeData* RichTextView::createMimeDataFromSelection() const {
    const QTextCursor selection = textCursor();
    const int start = selection.selectionStart();
    const int end = selection.selectionEnd();
    QString text;
    bool substituted = false;
    for (QTextBlock block = document()->findBlock(start); block.isValid() && block.position() < end;
         block = block.next()) {
        if (block.position() > start) text += QLatin1Char('\n');
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const int from = std::max(start, fragment.position());
            const int to = std::min(end, fragment.position() + fragment.length());
            if (from >= to) continue;
            QString part = fragment.text().mid(from - fragment.position(), to - from);
            const QVariant copied = fragment.charFormat().property(kCopiedTextProperty);
            if (copied.isValid()) {
                part.replace(QChar::ObjectReplacementCharacter, copied.toString());
                substituted = true;
            }
            text += part;
        }
    }
    if (!substituted) return QTextBrowser::createMimeDataFromSelection();
    // The rich form would carry the object characters, so only the plain text goes.
    auto* data = new QMimeData;
    data->setText(text.replace(QChar::Nbsp, QLatin1Char(' ')));
    return data;
}

void RichTextView::refill() {
    QTextDocument& content = *document();
    content.clear();
    if (filler_) filler_(content);
    filledWidth_ = viewport()->width();
    content.setTextWidth(std::max(1, filledWidth_));
    if (!maxLines_) return updateGeometry();
    int lines = 0;
    for (QTextBlock block = content.begin(); block.isValid(); block = block.next()) {
        content.documentLayout()->blockBoundingRect(block);  // lays the block out
        const QTextLayout* layout = block.layout();
        if (!layout || lines + layout->lineCount() <= *maxLines_) {
            lines += layout ? layout->lineCount() : 1;
            continue;
        }
        const int keptLines = *maxLines_ - lines;
        QTextCursor cut(&content);
        if (keptLines > 0) {
            const QTextLine last = layout->lineAt(keptLines - 1);
            cut.setPosition(block.position() + last.textStart() + last.textLength());
        } else {
            cut.setPosition(std::max(0, block.position() - 1));
        }
        cut.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
        // Make room for the ellipsis on the last kept line.
        cut.movePosition(QTextCursor::PreviousCharacter, QTextCursor::KeepAnchor);
        cut.insertText(QStringLiteral("\u2026"));
        break;
    }
    updateGeometry();
}

}  // namespace tarnwell
