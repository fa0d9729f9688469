/*
 * Edits a RichTextDraft's document in a bordered box, with an optional toolbar. The editor works
 * on the draft's own document, so typing and formatting reach the draft without a copy step. A
 * toolbar press passes eventFilter, which notes the selection, then toggleFormat, which restores a
 * lost selection, then toggleFormatAtCursor, which changes the format; keyboard shortcuts enter at
 * that last step. Caret, selection and format changes rebuild the toolbar, and text changes refit
 * the box height.
 */
#include "app/richtext/rich_text_input_widget.h"

#include "app/richtext/delta.h"
#include "app/richtext/rich_text_draft.h"
#include "app/richtext/text_document_delta.h"
#include "app/ui/panel_header_widget.h"
#include "app/ui/themed_icon.h"

#include <QAbstractTextDocumentLayout>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarnwell {

namespace {

struct FormatButton {
    const char* tooltip;
    const char* icon;
    const char* attribute;
};

// The order here is the order on the toolbar. The last column is the attribute name that the
// formatting methods take and that is looked up in a character format's attributes.
constexpr FormatButton kButtons[] = {
    {"Bold", "format_bold", "bold"},
    {"Italic", "format_italic", "italic"},
    {"Underline", "format_underlined", "underline"},
    {"Strikethrough", "format_strikethrough", "strike"},
    {"Highlight", "border_color", "background"},
};

// Highlighting is stored as a colour, the other formats as true.
QJsonValue valueOfAttribute(const QString& attribute) {
    return attribute == u"background" ? QJsonValue(QString(kHighlightColour)) : QJsonValue(true);
}

}  // namespace

RichTextInput::RichTextInput(RichTextDraft& draft, RichTextInputOptions options, QWidget* parent)
    : QWidget(parent), draft_(draft), options_(std::move(options)) {
    editor_ = new QTextEdit;
    editor_->setDocument(draft_.document());
    editor_->setAcceptRichText(false);  // pasted HTML arrives as plain text, never through Qt's importer
    editor_->setPlaceholderText(options_.hint);
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->viewport()->setCursor(Qt::IBeamCursor);
    editor_->installEventFilter(this);

    box_ = new QFrame;
    box_->setObjectName(QStringLiteral("richTextBox"));
    box_->setStyleSheet(QStringLiteral("#richTextBox { border: 1px solid palette(mid); border-radius: 4px; }"));
    auto* boxLayout = new QVBoxLayout(box_);
    boxLayout->setContentsMargins(1, 1, 1, 1);
    boxLayout->addWidget(editor_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    if (options_.toolbar) {
        toolbar_ = new QWidget;
        toolbar_->setFocusPolicy(Qt::NoFocus);
        // The toolbar itself is watched as well as its buttons, so a press in the gaps between
        // them also records the selection.
        toolbar_->installEventFilter(this);
        auto* row = new QHBoxLayout(toolbar_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(2);
        // Added before any button: rebuildToolbar inserts from index 0, so the stretch stays
        // behind the buttons and holds them to the left.
        row->addStretch();
        column->addWidget(toolbar_);
        rebuildToolbar();
        connect(editor_, &QTextEdit::cursorPositionChanged, this, &RichTextInput::rebuildToolbar);
        connect(editor_, &QTextEdit::currentCharFormatChanged, this, &RichTextInput::rebuildToolbar);
        connect(editor_, &QTextEdit::selectionChanged, this, &RichTextInput::rebuildToolbar);
    }
    column->addWidget(box_);
    // Every range selection is remembered, so a button acts on it after the caret collapsed.
    connect(editor_, &QTextEdit::selectionChanged, this, [this] {
        const Range range = rangeOf(editor_->textCursor());
        if (range.anchor >= 0 && range.position >= 0 && !range.collapsed()) lastRange_ = range;
    });
    connect(draft_.document(), &QTextDocument::contentsChanged, this, &RichTextInput::fitHeight);
    // The draft was loaded before contentsChanged was connected, so the first height is set by
    // hand.
    fitHeight();
}

// Retired buttons remain children until the event loop deletes them, so they are filtered out
// here.
QList<QToolButton*> RichTextInput::toolbarButtons() const {
    if (!toolbar_) return {};
    QList<QToolButton*> buttons;
    for (QToolButton* button : toolbar_->findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly))
        if (!button->property("retired").toBool()) buttons.append(button);
    return buttons;
}

// With a selection the selected text decides; with a bare caret, the format the next typed
// character would get.
bool RichTextInput::isFormatActive(const QString& attribute) const {
    const QTextCursor cursor = editor_->textCursor();
    if (cursor.hasSelection()) return selectionHasAttribute(cursor, attribute);
    return attributesOfCharFormat(editor_->currentCharFormat()).contains(attribute);
}

// Looks for a range in order: the editor's selection, the one noted at the last toolbar press,
// then the last range selected. If the caret stands at 8 and the press noted 3 to 8, that range is
// selected again before the format changes.
void RichTextInput::toggleFormat(const QString& attribute) {
    const Range current = rangeOf(editor_->textCursor());
    Range candidate = current;
    if (current.collapsed() && rememberedSelection_) candidate = *rememberedSelection_;
    if (candidate.collapsed() && !lastRange_.collapsed()) candidate = lastRange_;
    // Stored ranges do not follow edits, so they are checked against the present text. "hello" has
    // a characterCount of 6 and a last position of 5; a stored range of 2 to 9 is passed over, and
    // the format applies at the caret.
    const int length = draft_.document()->characterCount() - 1;
    if (candidate.anchor >= 0 && candidate.position >= 0 && !candidate.collapsed() && candidate.position <= length &&
        candidate.anchor <= length && (candidate.anchor != current.anchor || candidate.position != current.position)) {
        QTextCursor restored(draft_.document());
        // Anchor first, then position, so a selection made backwards comes back with its caret at
        // the same end.
        restored.setPosition(candidate.anchor);
        restored.setPosition(candidate.position, QTextCursor::KeepAnchor);
        editor_->setTextCursor(restored);
    }

    toggleFormatAtCursor(attribute);
}

void RichTextInput::toggleFormatAtCursor(const QString& attribute) {
    const bool active = isFormatActive(attribute);
    // An active format yields no value, which stands for taking the attribute away.
    const std::optional<QJsonValue> value = active ? std::nullopt : std::optional(valueOfAttribute(attribute));
    QTextCursor selection = editor_->textCursor();
    if (selection.hasSelection()) {
        applyAttribute(selection, attribute, value);
    } else {
        // A caret: the format applies to the text typed next.
        QJsonObject typing = attributesOfCharFormat(editor_->currentCharFormat());
        if (value)
            typing.insert(attribute, *value);
        else
            typing.remove(attribute);
        editor_->setCurrentCharFormat(charFormatOfAttributes(typing));
    }
    editor_->setFocus(Qt::OtherFocusReason);
    // Formatting a selection moves neither caret nor selection, so the buttons are refreshed here
    // and do not depend on the editor's signals.
    rebuildToolbar();
}

bool RichTextInput::eventFilter(QObject* watched, QEvent* event) {
    // Inside a dialog, Escape would close it and throw away what is being written.
    if (watched == editor_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && insideDialog())
        return true;
    // The usual keys of the toolbar's first three toggles. They act where the caret is: only a
    // toolbar press can have lost the selection it means.
    if (watched == editor_ && toolbar_ &&
        (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)) {
        auto* key = static_cast<QKeyEvent*>(event);
        for (const auto& [keys, attribute] : {std::pair{QKeySequence::Bold, "bold"},
                                              std::pair{QKeySequence::Italic, "italic"},
                                              std::pair{QKeySequence::Underline, "underline"}}) {
            if (!key->matches(keys)) continue;
            // Claimed before any shortcut of the window can take it.
            if (event->type() == QEvent::ShortcutOverride) {
                // Once the override is accepted, Qt delivers the same key as a KeyPress, and that
                // second event does the toggling; acting on both would undo it.
                key->accept();
                return true;
            }
            toggleFormatAtCursor(QLatin1String(attribute));
            return true;
        }
    }
    // Before any focus change can collapse the selection the button acts on.
    if (event->type() == QEvent::MouseButtonPress && toolbar_ &&
        (watched == toolbar_ || toolbar_->isAncestorOf(qobject_cast<QWidget*>(watched))))
        rememberedSelection_ = rangeOf(editor_->textCursor());
    // A mouse press is only noted, not consumed, so the button still receives its click.
    return QWidget::eventFilter(watched, event);
}

// Walks the parents on each call, so an input moved into a dialog after construction is
// recognised.
bool RichTextInput::insideDialog() const {
    for (const QWidget* ancestor = parentWidget(); ancestor; ancestor = ancestor->parentWidget())
        if (qobject_cast<const QDialog*>(ancestor)) return true;
    return false;
}

void RichTextInput::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (options_.autofocus) editor_->setFocus(Qt::OtherFocusReason);
}

void RichTextInput::rebuildToolbar() {
    if (!toolbar_) return;
    // The constructor gives the toolbar a QHBoxLayout, which makes this cast valid.
    auto* row = static_cast<QHBoxLayout*>(toolbar_->layout());
    // Old buttons go later: one of them may be emitting the click that led here.
    for (QToolButton* old : toolbarButtons()) {
        // Several rebuilds can run before the event loop deletes anything; the mark keeps an old
        // button from being listed or retired twice.
        old->setProperty("retired", true);
        old->hide();
        old->deleteLater();
    }
    int index = 0;
    for (const FormatButton& format : kButtons) {
        const QString attribute = QLatin1String(format.attribute);
        auto* button = new ToolbarIconButton(
            themedIcon(QString::fromLatin1(format.icon), QPalette::WindowText), QLatin1String(format.tooltip),
            isFormatActive(attribute), [this, attribute] { toggleFormat(attribute); }, toolbar_);
        // Without a focus policy a click leaves the focus, and with it the selection, in the
        // editor.
        button->setFocusPolicy(Qt::NoFocus);
        button->installEventFilter(this);
        // New buttons take indexes 0 to 4, ahead of the hidden old ones and the stretch.
        row->insertWidget(index++, button);
    }
}

// The 2 is the box layout's margin of 1 at top and bottom. With the default limits and no editor
// margins, a document 100.2 high gives 101 + 2 = 103, and one of 200 is held to 160. minHeight
// must not exceed maxHeight, as std::clamp requires.
void RichTextInput::fitHeight() {
    const int content = int(std::ceil(draft_.document()->documentLayout()->documentSize().height())) +
                        editor_->contentsMargins().top() + editor_->contentsMargins().bottom() + 2;
    box_->setFixedHeight(std::clamp(content, options_.minHeight, options_.maxHeight));
}

}  // namespace tarnwell
