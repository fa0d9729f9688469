/*
 * Loads note HTML into a text document, reads it back as a delta or HTML, and detects changes by
 * comparing the delta's JSON with that of the loaded state.
 */
#include "app/richtext/rich_text_draft.h"

#include "app/richtext/note_html.h"
#include "app/richtext/text_document_delta.h"

namespace tarnwell {

RichTextDraft::RichTextDraft(const std::optional<QString>& noteHtml)
    : m_document(std::make_unique<QTextDocument>()) {
    setDocumentDelta(*m_document, documentFromNoteHtml(noteHtml));
    // Read back from the document, not from the input, so what loading itself alters does not
    // count as a change.
    m_initialJson = delta().toJson();
}

Delta RichTextDraft::delta() const { return documentDelta(*m_document); }

QString RichTextDraft::html() const { return deltaToHtml(delta()); }

bool RichTextDraft::hasChanges() const { return delta().toJson() != m_initialJson; }

}  // namespace tarnwell
