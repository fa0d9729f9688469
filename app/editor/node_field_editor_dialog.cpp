/*
 * Builds the dialogs that edit one field of a node and turns a confirmed dialog into one call of
 * the caller's callback. makeNodeEditDialogs hands out a function per field; the plain and rich
 * text ones create a dialog that deletes itself and pass it to openWithAnswer, which reads the
 * answer when the dialog is accepted. Widgets are built first, put into the dialog's parts and
 * found again by object name, so those names must agree across the helpers. Each save method
 * decides between accepting, rejecting and staying open.
 */
#include "app/editor/node_field_editor_dialog.h"

#include "app/editor/icon_picker_dialog.h"
#include "app/editor/node_style_panel.h"
#include "app/richtext/rich_text_input_widget.h"
#include "app/ui/ai_failure_widget.h"
#include "app/core/link_targets.h"
#include "app/ui/dismissible_dialog.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// The least width in pixels of the input in the link, tags, attributes and rich text editors.
constexpr int kContentWidth = 520;

// The wording and height of one plain text editor. The line counts are ignored for the link, which
// is a one-line field.
struct FieldLook {
    QString title;
    QString hint;
    QString saveLabel;
    int minLines = 1;
    int maxLines = 1;
};

FieldLook lookOf(NodeFieldTextDialog::Field field) {
    using Field = NodeFieldTextDialog::Field;
    // There is no default case, so a compiler can warn when a new field has no look; the empty
    // look after the switch is only reached with a value outside the enumerators.
    switch (field) {
        case Field::text: return {QStringLiteral("Node text"), QString(), QStringLiteral("OK"), 2, 5};
        case Field::link:
            return {QStringLiteral("Edit link"), QStringLiteral("https://example.com"), QStringLiteral("Save link"), 1, 1};
        case Field::tags:
            return {QStringLiteral("Edit tags"), QStringLiteral("tag-1, tag-2\nuse commas or new lines"),
                    QStringLiteral("Save tags"), 8, 10};
        case Field::attributes:
            return {QStringLiteral("Edit attributes"), QStringLiteral("priority: high\nowner: team\nflag"),
                    QStringLiteral("Save attributes"), 10, 12};
    }
    return {};
}

// Enter submits; Shift+Enter still breaks the line.
class SubmittingTextEdit : public QPlainTextEdit {
public:
    // Set only for the node text. In the tags and attributes editors it stays empty, so Enter
    // breaks the line there, as their input may span several lines.
    std::function<void()> onSubmit;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Key_Return is the main key and Key_Enter the keypad one. Only Shift is excluded, so
        // Ctrl+Enter submits too.
        if (onSubmit && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
            !(event->modifiers() & Qt::ShiftModifier)) {
            // The base class is skipped after submitting, otherwise a line break would be added to
            // the text.
            onSubmit();
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    }
};

// The text lines plus a fixed 20 px: with a line spacing of 17, two lines give 54 px and five give
// 105.
int heightForLines(const QWidget* field, int lines) { return field->fontMetrics().lineSpacing() * lines + 2 * 8 + 4; }

// The link field, and under it the line that says why a link cannot be saved.
QWidget* linkInput(const QString& initial, const QString& hint) {
    // The box is what the dialog gets as content; the constructor looks inside it for the line
    // edit and the error label, and finding them is what marks the dialog as a link editor.
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    auto* line = new QLineEdit(initial);
    line->setObjectName(QStringLiteral("node_field_input"));
    line->setPlaceholderText(hint);
    line->setMinimumWidth(kContentWidth);
    column->addWidget(line);
    auto* error = new QLabel;
    error->setObjectName(QStringLiteral("node_field_error"));
    error->setWordWrap(true);
    // Plain text keeps the message from being read as markup.
    error->setTextFormat(Qt::PlainText);
    keepTextColour(error, errorColour);
    error->hide();
    column->addWidget(error);
    return box;
}

QWidget* textInput(NodeFieldTextDialog::Field field, const QString& initial) {
    const FieldLook look = lookOf(field);
    // The link leaves early with a box around its field, while the other fields return the text
    // edit itself. The constructor tells the two apart by that difference.
    if (field == NodeFieldTextDialog::Field::link) return linkInput(initial, look.hint);
    auto* lines = new SubmittingTextEdit;
    lines->setPlainText(initial);
    lines->setPlaceholderText(look.hint);
    lines->setMinimumHeight(heightForLines(lines, look.minLines));
    lines->setMaximumHeight(heightForLines(lines, look.maxLines));
    if (field != NodeFieldTextDialog::Field::text) lines->setMinimumWidth(kContentWidth);
    return lines;
}

// The input works on the caller's draft, and the dialog later reads changes and HTML from that
// draft and not from the widget, so both must share the same object.
QWidget* richInput(RichTextDraft& draft, NodeRichTextDialog::Field field) {
    RichTextInputOptions options;
    options.hint = field == NodeRichTextDialog::Field::details ? QStringLiteral("Write details for this node...")
                                                               : QStringLiteral("Write a note for this node...");
    options.autofocus = true;
    options.minHeight = 120;
    options.maxHeight = 280;
    options.toolbar = true;
    auto* input = new RichTextInput(draft, options);
    input->setMinimumWidth(kContentWidth);
    return input;
}

QLabel* titleLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("node_field_title"));
    label->setWordWrap(true);
    return label;
}

QPushButton* cancelButton() {
    auto* button = new QPushButton(QStringLiteral("Cancel"));
    button->setObjectName(QStringLiteral("node_field_cancel"));
    button->setFlat(true);
    // A push button in a dialog otherwise becomes the default when it gets the focus; this keeps
    // Save as the default.
    button->setAutoDefault(false);
    return button;
}

QPushButton* saveButton(const QString& label) {
    auto* button = new QPushButton(label);
    button->setObjectName(QStringLiteral("node_field_save"));
    // QDialog presses its default button on Enter, which is how Enter in the one-line link field
    // reaches save().
    button->setDefault(true);
    return button;
}

AppDialogParts dialogParts(const QString& title, QWidget* content, const QString& saveLabel, QWidget* parent) {
    AppDialogParts parts;
    parts.title = titleLabel(title);
    parts.content = content;
    parts.actions = {cancelButton(), saveButton(saveLabel)};
    parts.scrollable = true;
    parts.closable = true;
    // Margins follow the parent's whole window, with no bottom inset counted: a window 180 px high
    // gets 4 px above and below. Without a parent the parts keep their own default.
    if (parent) parts.insetPadding = editorDialogInsets(parent->window()->size(), 0);
    return parts;
}

// Finds the buttons by name below the dialog, so it can only run once the base constructor has
// taken the actions in. The dialog is the context of both connections, which end with it.
void wireButtons(AppDialog* dialog, const std::function<void()>& save) {
    QObject::connect(dialog->findChild<QPushButton*>(QStringLiteral("node_field_cancel")), &QPushButton::clicked,
                     dialog, &QDialog::reject);
    QObject::connect(dialog->findChild<QPushButton*>(QStringLiteral("node_field_save")), &QPushButton::clicked,
                     dialog, save);
}

// Connects before opening, so an acceptance that comes while openBlockingDialog runs is not lost.
// A rejected dialog sends no accepted signal and so never reaches onAnswer.
template <class Dialog, class Answer>
void openWithAnswer(Dialog* dialog, DialogAnswer<Answer> onAnswer) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::accepted, dialog, [dialog, onAnswer] { onAnswer(dialog->answer()); });
    openBlockingDialog(dialog);
}

}  // namespace

// The content must exist before the base class is built, hence the second constructor.
NodeFieldTextDialog::NodeFieldTextDialog(Field field, const QString& initial, QWidget* parent)
    : NodeFieldTextDialog(field, textInput(field, initial), parent) {
    // A delegating constructor can't initialise members itself. Setting this afterwards is early
    // enough, as only save() reads it, on a click.
    initial_ = initial;
}

// Exactly one of line_ and lines_ is set: findChild looks only at descendants, so a bare text edit
// yields no line edit, and the link's box fails the cast to a text edit. linkError_ exists only
// beside line_.
NodeFieldTextDialog::NodeFieldTextDialog(Field field, QWidget* content, QWidget* parent)
    : AppDialog(dialogParts(lookOf(field).title, content, lookOf(field).saveLabel, parent), parent),
      line_(content->findChild<QLineEdit*>(QStringLiteral("node_field_input"))),
      lines_(qobject_cast<QPlainTextEdit*>(content)),
      linkError_(content->findChild<QLabel*>(QStringLiteral("node_field_error"))) {
    setObjectName(QStringLiteral("node_field_dialog"));
    if (lines_) lines_->setObjectName(QStringLiteral("node_field_input"));
    // The cast holds because textInput builds a SubmittingTextEdit for every field but the link.
    // Enter may accept directly, since save() has nothing to check without an error label.
    if (field == Field::text) static_cast<SubmittingTextEdit*>(lines_)->onSubmit = [this] { accept(); };
    // textEdited fires for the user's typing only, so the message disappears with the first
    // correction.
    if (linkError_) QObject::connect(line_, &QLineEdit::textEdited, linkError_, &QWidget::hide);
    wireButtons(this, [this] { save(); });
    input()->setFocus();
}

QWidget* NodeFieldTextDialog::input() const { return line_ ? static_cast<QWidget*>(line_) : lines_; }

void NodeFieldTextDialog::save() {
    // A link is opened by another application, so only a web or mail address is taken. The link
    // the node already has may be saved back unchanged.
    const QString link = answer().trimmed();
    // Both sides are trimmed, so an existing "notes.txt" typed back as " notes.txt " passes
    // without the address check. An empty link passes too, as it clears the field.
    if (linkError_ && !link.isEmpty() && link != initial_.trimmed() && !safeLinkTarget(link)) {
        linkError_->setText(QStringLiteral("This link can't be saved. Use an address that starts with http://, "
                                           "https:// or mailto:."));
        linkError_->show();
        line_->setFocus();
        // Returning without accept() keeps the dialog open with the typed text.
        return;
    }
    accept();
}

QString NodeFieldTextDialog::answer() const { return line_ ? line_->text() : lines_->toPlainText(); }

// The draft is made here because the base class needs an input built on it before any member of
// this class exists.
NodeRichTextDialog::NodeRichTextDialog(Field field, const std::optional<QString>& html, bool isNew, QWidget* parent)
    : NodeRichTextDialog(field, isNew, std::make_unique<RichTextDraft>(html), parent) {}

// The base initialiser uses *draft before draft_ takes it over. Moving the pointer leaves the
// draft at its address, so the input's reference stays valid.
NodeRichTextDialog::NodeRichTextDialog(Field field, bool isNew, std::unique_ptr<RichTextDraft> draft, QWidget* parent)
    : AppDialog(dialogParts(field == Field::details ? QStringLiteral("Edit details")
                            : isNew                 ? QStringLiteral("Add note")
                                                    : QStringLiteral("Edit note"),
                            richInput(*draft, field),
                            field == Field::details ? QStringLiteral("Save details") : QStringLiteral("Save note"),
                            parent),
                parent),
      draft_(std::move(draft)) {
    setObjectName(QStringLiteral("node_field_dialog"));
    findChild<RichTextInput*>()->setObjectName(QStringLiteral("node_field_input"));
    wireButtons(this, [this] { save(); });
}

void NodeRichTextDialog::save() {
    // Nothing changed: the same as Cancel, so no command is recorded.
    if (!draft_->hasChanges()) {
        reject();
        return;
    }
    accept();
}

// HTML of nothing but white space answers as empty, which the canvas side takes as removing the
// field; other HTML is passed on untrimmed.
QString NodeRichTextDialog::answer() const {
    const QString html = draft_->html();
    return html.trimmed().isEmpty() ? QString() : html;
}

NodeEditDialogs makeNodeEditDialogs(QWidget* parent) {
    using Text = NodeFieldTextDialog::Field;
    using Rich = NodeRichTextDialog::Field;
    // One factory serves the four plain text fields. The returned function keeps the bare parent
    // pointer and makes a new dialog on each call.
    const auto textDialog = [parent](Text field) {
        return [parent, field](QString initial, DialogAnswer<QString> onAnswer) {
            openWithAnswer(new NodeFieldTextDialog(field, initial, parent), std::move(onAnswer));
        };
    };
    NodeEditDialogs dialogs;
    dialogs.text = textDialog(Text::text);
    dialogs.link = textDialog(Text::link);
    dialogs.tags = textDialog(Text::tags);
    dialogs.attributes = textDialog(Text::attributes);
    dialogs.note = [parent](std::optional<QString> html, bool isNew, DialogAnswer<QString> onAnswer) {
        openWithAnswer(new NodeRichTextDialog(Rich::note, html, isNew, parent), std::move(onAnswer));
    };
    dialogs.details = [parent](std::optional<QString> html, DialogAnswer<QString> onAnswer) {
        // The details title doesn't depend on isNew, so false is passed.
        openWithAnswer(new NodeRichTextDialog(Rich::details, html, false, parent), std::move(onAnswer));
    };
    dialogs.icons = [parent](QStringList icons, DialogAnswer<QStringList> onAnswer) {
        pickNodeIcons(parent, std::move(icons), std::move(onAnswer));
    };
    dialogs.style = [parent](NodeStyle style, DialogAnswer<NodeStyle> onAnswer) {
        showNodeStylePanel(parent, std::move(style), std::move(onAnswer));
    };
    return dialogs;
}

}  // namespace tarnwell
