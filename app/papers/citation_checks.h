#pragma once
// Guards on the citations of a reply that was given papers: removing the arXiv citations of papers
// that were not given, telling a reply that names none of them, and the conversation of one more
// attempt.

#include "app/llm/wire_message.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace tarnwell {

// An id is allowed when it, or the id without its version suffix, is in the set. Returns the text
// unchanged when nothing was removed, else with trailing white space removed.
QString stripUnreturnedCitations(const QString& text, const QSet<QString>& allowed);
// False when nothing is allowed; else true when no allowed id is left in the stripped text.
bool citesNoGivenPaper(const QString& reply, const QSet<QString>& allowed);
// The history, the reply as an assistant message and the request to cite the given papers, when
// the reply speaks of research but cites none of them; else none.
std::optional<QList<ChatMessage>> buildCitationRetry(const QList<ChatMessage>& history, const QString& reply,
                                                     const QSet<QString>& allowed);

}  // namespace tarnwell
