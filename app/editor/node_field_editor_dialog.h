#pragma once
// The dialogs that edit one field of a node: the node's text, link, tags and attributes as plain
// text, its note and details as rich text. They only edit and answer; the canvas turns the answer
// into a command.

#include "app/editor/node_edit_dialogs.h"
#include "app/richtext/rich_text_draft.h"
#include "app/ui/app_dialog.h"

#include <memory>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QWidget;

namespace tarnwell {

// The text, link, tags and attributes editors. The link editor saves only a web or mail address
// (or nothing, which clears the link) and says so under the field otherwise.
class NodeFieldTextDialog : public AppDialog {
    Q_OBJECT
public:
    enum class Field { text, link, tags, attributes };
    NodeFieldTextDialog(Field field, const QString& initial, QWidget* parent);
    // The field's text exactly as typed.
    QString answer() const;
    QWidget* input() const;

private:
    NodeFieldTextDialog(Field field, QWidget* content, QWidget* parent);
    void save();
    QString initial_;
    QLineEdit* line_ = nullptr;
    QPlainTextEdit* lines_ = nullptr;
    QLabel* linkError_ = nullptr;
};

// The note and details editors. Save without a change closes as Cancel does.
class NodeRichTextDialog : public AppDialog {
    Q_OBJECT
public:
    enum class Field { note, details };
    // `isNew` only matters for the note: it titles the dialog "Add note".
    NodeRichTextDialog(Field field, const std::optional<QString>& html, bool isNew, QWidget* parent);
    // The HTML of the edited document, or the empty text when it was emptied.
    QString answer() const;

private:
    NodeRichTextDialog(Field field, bool isNew, std::unique_ptr<RichTextDraft> draft, QWidget* parent);
    void save();
    std::unique_ptr<RichTextDraft> draft_;
};

// Dialogs opened over `parent` (which must outlive them) for every field.
NodeEditDialogs makeNodeEditDialogs(QWidget* parent);

}  // namespace tarnwell
