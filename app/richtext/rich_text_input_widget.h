#pragma once
// The multi-line rich-text input: the editor over a RichTextDraft in a bordered box whose height
// follows the text between a minimum and a maximum, and optionally the formatting toolbar.

#include <QPointer>
#include <QTextCursor>
#include <QWidget>

#include <optional>

class QTextEdit;
class QToolButton;

namespace tarnwell {

class RichTextDraft;

struct RichTextInputOptions {
    QString hint;
    bool autofocus = false;
    int minHeight = 44;
    int maxHeight = 160;
    bool toolbar = false;
};

class RichTextInput : public QWidget {
    Q_OBJECT
public:
    // The draft belongs to the caller and must outlive the input.
    RichTextInput(RichTextDraft& draft, RichTextInputOptions options, QWidget* parent = nullptr);

    QTextEdit* editor() const { return editor_; }
    QWidget* editorBox() const { return box_; }
    // "Bold", "Italic", "Underline", "Strikethrough", "Highlight"; empty without the toolbar.
    QList<QToolButton*> toolbarButtons() const;

    bool isFormatActive(const QString& attribute) const;
    // A toolbar button's action: on the selection, an earlier range when there is only a caret, or
    // the text typed next; the editor keeps the focus.
    void toggleFormat(const QString& attribute);
    // The same on the selection, or on the text typed next when there is only a caret.
    void toggleFormatAtCursor(const QString& attribute);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void rebuildToolbar();
    void fitHeight();
    bool insideDialog() const;

    RichTextDraft& draft_;
    RichTextInputOptions options_;
    QTextEdit* editor_ = nullptr;
    QWidget* box_ = nullptr;
    QWidget* toolbar_ = nullptr;
    // Selections as positions, as they were taken: they do not follow later edits.
    struct Range {
        int anchor = 0;
        int position = 0;
        bool collapsed() const { return anchor == position; }
    };
    Range rangeOf(const QTextCursor& cursor) const { return {cursor.anchor(), cursor.position()}; }
    std::optional<Range> rememberedSelection_;
    Range lastRange_;
};

}  // namespace tarnwell
