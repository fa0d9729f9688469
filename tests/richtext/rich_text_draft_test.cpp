/*
 * Checks that a QTextDocument carries a delta without loss and that a draft knows whether its
 * document differs from the note it opened with. The draft tests edit the document directly
 * through a cursor, then ask the draft for its state and HTML.
 */
#include "app/richtext/note_html.h"
#include "app/richtext/rich_text_draft.h"
#include "app/richtext/text_document_delta.h"

#include <QTextCursor>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// The editor's document gives back the delta it was filled with, formats, links and embeds included.
TEST(TextDocumentDelta, DocumentGivesBackItsDelta) {
    Delta delta;
    delta.insert("plain ");
    delta.insert("all", QJsonObject{{"bold", true}, {"italic", true}, {"underline", true}, {"strike", true}});
    delta.insert(" ");
    delta.insert("green", QJsonObject{{"background", "#00ff00"}});
    delta.insert("\n\n");
    delta.insert("site", QJsonObject{{"link", "https://x.org"}});
    delta.insertEmbed(QJsonObject{{"image", "pic.png"}});
    delta.insert("\n");
    QTextDocument document;
    setDocumentDelta(document, delta);
    // The text has three newlines and gives three blocks: the last newline ends the third block
    // and does not open a fourth.
    EXPECT_EQ(document.blockCount(), 3);
    EXPECT_EQ(documentDelta(document).toJson(), delta.toJson());
}

TEST(RichTextDraft, TellsWhetherTheDocumentChanged) {
    RichTextDraft draft(QString("<p>a <b>b</b></p>"));
    EXPECT_EQ(draft.initialJson(), noteHtmlToDelta("<p>a <b>b</b></p>").toJson());
    EXPECT_FALSE(draft.hasChanges());

    QTextCursor cursor(draft.document());
    cursor.setPosition(0);
    // Moving with KeepAnchor selects the first character, a. The selection outlasts the format
    // change, so the later merge hits the same character.
    cursor.setPosition(1, QTextCursor::KeepAnchor);
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    cursor.mergeCharFormat(bold);
    EXPECT_TRUE(draft.hasChanges());
    EXPECT_EQ(draft.html(), "<p><b>a</b> <b>b</b></p>");

    // Setting the weight back restores the content, and the draft must then report no changes:
    // what counts is the current state, not that edits took place.
    QTextCharFormat normal;
    normal.setFontWeight(QFont::Normal);
    cursor.mergeCharFormat(normal);
    EXPECT_FALSE(draft.hasChanges());
}

TEST(RichTextDraft, DamagedOrMissingNoteOpensEmpty) {
    for (const std::optional<QString>& html : {std::optional<QString>(), std::optional<QString>(" \n ")}) {
        RichTextDraft draft(html);
        EXPECT_EQ(draft.delta(), emptyDocumentDelta());
        // The empty document is written as an empty string, not as an empty paragraph.
        EXPECT_EQ(draft.html(), "");
    }
}

}  // namespace
}  // namespace tarnwell
