#pragma once
// The fuzz targets: each reads one input the way the program reads bytes from outside and checks
// a property of what it read. A reader may give a value or throw its documented error; a broken
// property throws PropertyViolation, and any other error escapes as it is. Both are findings.
// libFuzzer calls them through fuzz_main.cpp; the replay test runs the kept inputs through them.

#include <QByteArrayView>
#include <QString>

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwell::fuzz {

class PropertyViolation : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Throws PropertyViolation with `what` when the property does not hold.
void require(bool holds, const std::string& what);

struct FuzzTarget {
    const char* name;  // also the folder of its kept inputs under tests/fixtures/fuzz
    void (*run)(QByteArrayView input);
};

std::span<const FuzzTarget> fuzzTargets();
// Null for an unknown name.
const FuzzTarget* fuzzTarget(std::string_view name);

// Colour texts: one that reads is written in the editor's form, which reads as the same colour.
void fuzzColour(QByteArrayView input);
// A legacy plaintext or damaged database file: encrypted, opened (migration and sweep), each map
// loaded, saved and loaded again, and loaded once more after a reopen, always the same document.
void fuzzDatabase(QByteArrayView input);
// Model replies with map edits, under the reading the first byte picks: nothing escapes, only
// complete edits come back, and each one's written form reads back.
void fuzzMapEdits(QByteArrayView input);
// Model Markdown: the note HTML written holds only note HTML's tags and safe links; the list
// indentation repair changes only leading blanks; inline math and citation spans lie in the text.
void fuzzMarkdown(QByteArrayView input);
// Note HTML from share files: what is saved holds only note HTML's tags and safe links, reads back
// unchanged once saved, and the editor always gets a document ending with a newline.
void fuzzNoteHtml(QByteArrayView input);
// Throws PropertyViolation when the html holds a tag outside note HTML or an unsafe link.
void requireNoteHtmlDialect(const QString& html, const std::string& context);
// JSON text: a value that parses is written compact and indented, and both parse to it again.
void fuzzJson(QByteArrayView input);
// crypto_header.json: a header that decodes encodes to a text that decodes to the same header.
// Only the header: no key is ever derived from it.
void fuzzKeyHeader(QByteArrayView input);
// A legacy settings.json: the migration moves a readable map into settings.enc unchanged and never
// writes over an unreadable one; the AI settings record read from it is written back unchanged.
void fuzzSettings(QByteArrayView input);
// Paper data files, the first byte picks the form: a plain or gzip data file is decoded under its
// limits and its paper entries, claims and posting lists read without escaping errors, accepted
// postings never negative; a cache index on disk never keeps a key that leads outside its folder.
void fuzzPaperData(QByteArrayView input);
// Share files, the first byte picks the stage: framing and header (a header that reads writes back
// to itself), the gzip decoder under its cap, or the payload JSON (a payload that reads writes back
// to itself, and a validated payload needs no further repair).
void fuzzShareFile(QByteArrayView input);
// Mind-map files of other editors: a Freeplane file, XMind content in either form, an XMind archive.
void fuzzMindMapFile(QByteArrayView input);
// A fragment of Freeplane XML inside a valid map's root node: a map that reads is written as a
// sheet that reads back equal to it, but for fresh ids and the relations the writer leaves out.
void fuzzFreeplane(QByteArrayView fragment);
// Stored JSON forms; the first byte picks the record type: the written form of what reads is a
// fixed point of reading and writing.
void fuzzStoredJson(QByteArrayView input);
// Streamed reply bodies in each dialect, whole, cut in half and ending in a line without breaks:
// how the bytes are split into arrivals changes nothing, no line past the cap is read, and a
// reply ends whole only at its dialect's end marker.
void fuzzStreamReplies(QByteArrayView input);
// Model replies: the text filter shows exactly what comes before the first block, parsed calls are
// numbered and named, and parsed arguments are objects that write back unchanged.
void fuzzToolCalls(QByteArrayView input);
// The update feed's latest.json: asset fields are trimmed and assets without name or address
// dropped, channel ids are normalised, and a channel's own version is chosen over the top level.
void fuzzUpdateManifest(QByteArrayView input);
// ISO-8601 texts: a parsed instant formatted in UTC parses back to the same instant.
void fuzzTimestamp(QByteArrayView input);
// The terminal output of `lms get`, whole and in pieces: statuses come without escapes or line
// breaks and at most 80 characters, errors carry no progress, progress is never below zero, has a
// total, stays within 0 to 100 as a percentage, and is not reported twice in a row.
void fuzzLmsGetOutput(QByteArrayView input);
// The lines of Ollama's /api/pull reply: an error event carries only its status, done comes only
// with the status "success", and a reply sent with CRLF line ends reads the same.
void fuzzOllamaPull(QByteArrayView input);
// Text frames of LM Studio's socket, each line one frame, with the exchanges' waits: a wait gets
// only a message its test accepts, no decoded message is lost or made up, the ones no wait took
// stay in the order they came, and every wait ends when the socket closes.
void fuzzLmStudioSocket(QByteArrayView input);

}  // namespace tarnwell::fuzz
