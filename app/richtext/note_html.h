#pragma once
// Note HTML: the small HTML dialect of notes, details and styled messages (paragraphs holding
// escaped text and b, i, u, s, mark and a). Notes come from share files and model answers, so the
// readers here take only what they understand and every link goes through safeLinkTarget.

#include "app/richtext/delta.h"
#include "app/core/link_targets.h"

#include <QString>

#include <optional>

namespace tarnwell {

// "&", "<" and ">" as entities; quotes stay.
QString escapeHtmlText(const QString& text);
// The same escaped text appended to `out`.
void appendEscapedHtmlText(QString& out, QStringView text);
// escapeHtmlText and the double quote, for attribute values.
QString escapeHtml(const QString& text);
// "&nbsp;", "&lt;", "&gt;", "&quot;", "&#39;" and "&amp;" last, so an escaped entity stays one.
QString decodeNoteEntities(const QString& text);

// One tag of note HTML as the readers see it: the part between "<" and ">".
struct NoteHtmlTag {
    QString name;  // lower case; empty for a tag the readers ignore
    bool closing = false;
    QString body;  // trimmed, without the leading "/"
};
NoteHtmlTag parseNoteHtmlTag(const QString& inner);
// The href value of an a tag (double quotes preferred over single), entities decoded.
std::optional<QString> hrefOfTag(const QString& body);

// Calls onText for each text piece (raw, possibly empty) and onTag for each tag's inner text.
template <class OnText, class OnTag>
void scanNoteHtml(const QString& html, OnText&& onText, OnTag&& onTag);

// Never fails: unknown tags are ignored, unsafe links dropped (their text stays).
Delta noteHtmlToDelta(const QString& html);
// The empty document when the html is absent or blank, or gives no valid document.
Delta documentFromNoteHtml(const std::optional<QString>& html);

struct DeltaRun {
    QString text;  // never empty, never holds a newline
    QJsonObject attributes;
};
QString renderDeltaRun(const DeltaRun& run);
// Paragraphs only; line formats and embeds are lost. The empty text for an empty document.
QString deltaToHtml(const Delta& delta);

template <class OnText, class OnTag>
void scanNoteHtml(const QString& html, OnText&& onText, OnTag&& onTag) {
    qsizetype textStart = 0;
    qsizetype position = 0;
    while (position < html.size()) {
        const qsizetype open = html.indexOf(QLatin1Char('<'), position);
        if (open < 0) break;
        const qsizetype close = html.indexOf(QLatin1Char('>'), open + 1);
        if (close < 0) break;
        position = close + 1;
        // "<>" is no tag: it stays text.
        if (close == open + 1) continue;
        onText(html.mid(textStart, open - textStart));
        onTag(html.mid(open + 1, close - open - 1));
        textStart = position;
    }
    onText(html.mid(textStart));
}

}  // namespace tarnwell
