#include "app/ui/rich_text_view_widget.h"

#include "app/gui/copied_text_property.h"
#include "app/gui/desktop_links.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>

#include <cmath>
#include <memory>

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
    // The view sets the wrap width itself: a width measured for a layout is then shown without
    // being laid out again when the layout gives it (a long answer's layout takes long).
    setLineWrapColumnOrWidth(std::max(1, viewport()->width()));
    setLineWrapMode(QTextEdit::FixedPixelWidth);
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

void RichTextView::showFilled(std::unique_ptr<QTextDocument> filled, Filler filler) {
    if (maxLines_) return setContent(std::move(filler));
    filler_ = std::move(filler);
    const QTextDocument& shown = *document();
    // Laid out only once shown, at the view's width, in the view's font and settings.
    filled->setPageSize(QSizeF(0, 0));
    filled->setDefaultFont(shown.defaultFont());
    filled->setDocumentMargin(shown.documentMargin());
    filled->setDefaultTextOption(shown.defaultTextOption());
    filled->setUndoRedoEnabled(shown.isUndoRedoEnabled());
    filled->setParent(this);
    wrapFilled();
    // Set on the old, empty document: showing the new one lays it out once, at that width.
    if (wrapWidth_ && lineWrapColumnOrWidth() != *wrapWidth_) setLineWrapColumnOrWidth(*wrapWidth_);
    setDocument(filled.release());
    updateGeometry();
}

void RichTextView::editContent(const Filler& edit) {
    if (maxLines_) return refill();
    edit(*document());
    updateGeometry();
}

void RichTextView::setMaxLines(std::optional<int> maxLines) {
    maxLines_ = maxLines;
    refill();
}

QVariant RichTextView::loadResource(int, const QUrl&) { return {}; }

int RichTextView::heightForWidth(int width) const {
    return const_cast<RichTextView*>(this)->layOutAt(std::max(1, width));
}

int RichTextView::layOutAt(int width) {
    wrapAt(width);
    int height = int(std::ceil(document()->size().height()));
    if (document()->idealWidth() > width) height += horizontalScrollBar()->sizeHint().height();
    // A width only asked about must not stay as the wrap of a view already placed.
    if (width != viewport()->width() && testAttribute(Qt::WA_Resized) && !rewrapQueued_) {
        rewrapQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            rewrapQueued_ = false;
            wrapAt(std::max(1, viewport()->width()));
        });
    }
    return height;
}

void RichTextView::wrapAt(int width) {
    if (wrapWidth_ == width) return;
    wrapWidth_ = width;
    setLineWrapColumnOrWidth(width);
}

QSize RichTextView::sizeHint() const {
    // Before the view is given a width, the usual hint's width.
    const int width = wrapWidth_.value_or(QTextBrowser::sizeHint().width());
    return {width, heightForWidth(width)};
}

QSize RichTextView::minimumSizeHint() const {
    // A short text asks for no more than its longest line, so a box around it can fit it closely.
    const int lines = int(std::ceil(document()->idealWidth()));
    return {std::max(1, std::min(QTextBrowser::sizeHint().width(), lines)), sizeHint().height()};
}

void RichTextView::resizeEvent(QResizeEvent* event) {
    QTextBrowser::resizeEvent(event);
    // A new height only keeps the width a layout has just asked for and is about to give.
    if (!wrapWidth_ || event->size().width() != event->oldSize().width()) wrapAt(std::max(1, viewport()->width()));
    if (maxLines_ && viewport()->width() != filledWidth_) refill();
    updateGeometry();
}

void RichTextView::changeEvent(QEvent* event) {
    QTextBrowser::changeEvent(event);
    if (event->type() == QEvent::FontChange && filler_) refill();
}

QString RichTextView::copiedText() const {
    const std::unique_ptr<QMimeData> data(createMimeDataFromSelection());
    return data ? data->text() : QString();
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

void RichTextView::wrapFilled() {
    // A cut is made at the width it is shown at; other text written before the view has a width
    // waits for one, unless the view was sized already.
    filledWidth_ = viewport()->width();
    if (maxLines_ || (!wrapWidth_ && testAttribute(Qt::WA_Resized))) wrapWidth_ = std::max(1, filledWidth_);
}

void RichTextView::refill() {
    QTextDocument& content = *document();
    // On a null page the layout does nothing while the filler writes; the whole document is then
    // laid out once, at the view's width, or when the view is given one.
    content.clear();
    content.setPageSize(QSizeF(0, 0));
    if (filler_) filler_(content);
    wrapFilled();
    if (wrapWidth_) setLineWrapColumnOrWidth(*wrapWidth_);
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
