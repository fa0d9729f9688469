/*
 * Removes from a reply the arXiv citations whose ids are not among the given papers, and builds
 * one more attempt when no given id is left. stripUnreturnedCitations runs a row of patterns over
 * the text, one per way of writing a citation, each pass working on the result of the one before.
 * citesNoGivenPaper looks for allowed ids in that stripped text, and buildCitationRetry acts on
 * its answer. The passes share isAllowed as the one test of an id and replaceEach as the one way
 * of rewriting.
 */
#include "app/papers/citation_checks.h"

#include <QRegularExpression>
#include <QStringList>

#include <functional>

namespace tarnwell {
namespace {

using Rx = QRegularExpression;

// Group 1 is the id without its version: "2401.01234v2" captures "2401.01234", and an older
// "cs.AI/0101001" is captured whole. Patterns built on it must count this group after their own.
const QString kId = QStringLiteral(R"((\d{4}\.\d{4,5}|[a-z][a-z\-]*(?:\.[A-Z]{2})?/\d{7})(?:v\d+)?)");
const QString kArxivAddress = QStringLiteral(R"(https?://(?:www\.)?arxiv\.org/(?:abs|pdf)/)");

bool isAllowed(const QString& id, const QSet<QString>& allowed) {
    // Only the id from the text loses its version: with "2401.01234" allowed, "2401.01234v2"
    // passes, while an allowed "2401.01234v2" does not admit the bare id.
    if (allowed.contains(id)) return true;
    static const Rx version(QStringLiteral(R"(v\d+$)"));
    QString bare = id;
    bare.remove(version);
    return allowed.contains(bare);
}

// Replaces every match by what `replace` makes of it.
QString replaceEach(const QString& text, const Rx& pattern,
                    const std::function<QString(const QRegularExpressionMatch&)>& replace) {
    QString out;
    qsizetype last = 0;
    for (auto it = pattern.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        out += QStringView(text).mid(last, match.capturedStart() - last);
        out += replace(match);
        last = match.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

QString stripGroups(const QString& text, const QSet<QString>& allowed) {
    static const Rx group(QStringLiteral(R"((\s*)\(([^()]*arXiv:[^()]*)\))"), Rx::CaseInsensitiveOption);
    static const Rx separator(QStringLiteral(R"(\s*[,;]\s*)"));
    static const Rx citation(QStringLiteral(R"(arXiv:\s*([A-Za-z0-9][\w.\-/]*\w))"), Rx::CaseInsensitiveOption);
    return replaceEach(text, group, [&](const QRegularExpressionMatch& match) -> QString {
        QStringList kept;
        const QStringList parts = match.captured(2).split(separator);
        for (const QString& part : parts) {
            const auto one = citation.match(part);
            // A part that is more than a bare citation, as in "(see arXiv:2401.01234)", leaves the
            // whole group as it stands; the later pass for single citations then deals with the id
            // alone.
            if (!one.hasMatch() || one.captured(0) != part.trimmed()) return match.captured(0);
            if (isAllowed(one.captured(1), allowed)) kept << part.trimmed();
        }
        if (kept.size() == parts.size()) return match.captured(0);
        // The match took the blanks before the bracket too, so none are left behind.
        if (kept.isEmpty()) return QString();
        return match.captured(1) + u'(' + kept.join(QStringLiteral(", ")) + u')';
    });
}

// Removes each match whose captured id (group `idGroup`) is not allowed.
QString dropUnless(const QString& text, const Rx& pattern, int idGroup, const QSet<QString>& allowed,
                   const std::function<QString(const QRegularExpressionMatch&)>& replacement = {}) {
    return replaceEach(text, pattern, [&](const QRegularExpressionMatch& match) -> QString {
        if (isAllowed(match.captured(idGroup), allowed)) return match.captured(0);
        return replacement ? replacement(match) : QString();
    });
}

}  // namespace

QString stripUnreturnedCitations(const QString& text, const QSet<QString>& allowed) {
    static const Rx single(QStringLiteral(R"(\s*arXiv:\s*([A-Za-z0-9][\w.\-/]*\w))"), Rx::CaseInsensitiveOption);
    static const Rx bracketed(QStringLiteral(R"(\s*(?:\(\[|\[|\()(\d{4}\.\d{4,5}(?:v\d+)?|[a-z][a-z\-]*(?:\.[A-Z]{2})?/\d{7})(?:\]\)|\]|\)))"));
    static const Rx link(QStringLiteral(R"(\[([^\]]*)\]\()") + kArxivAddress + kId + QStringLiteral(R"([^)]*\))"));
    static const Rx address(QStringLiteral(R"(\s*)") + kArxivAddress + kId + QStringLiteral(R"((?:\.pdf)?)"));
    static const Rx emphasised(QStringLiteral(R"(\s*(?:\*\*|`))") + kId + QStringLiteral(R"((?:\*\*|`))"));
    static const Rx spelled(QStringLiteral(R"(\s*arXiv\s+(?:id|number)\s*(?:is\s+|:\s*)?)") + kId,
                            Rx::CaseInsensitiveOption);

    // Groups go first: removing single citations from a list would leave its separators and
    // brackets behind.
    QString result = stripGroups(text, allowed);
    result = dropUnless(result, single, 1, allowed);
    result = dropUnless(result, bracketed, 1, allowed);
    // A refused link keeps its label as plain text. This runs before the pass for bare addresses,
    // which would otherwise empty the link's brackets and leave "[label]()".
    result = dropUnless(result, link, 2, allowed, [](const QRegularExpressionMatch& m) { return m.captured(1); });
    result = dropUnless(result, address, 1, allowed);
    result = dropUnless(result, emphasised, 1, allowed);
    result = dropUnless(result, spelled, 1, allowed);
    if (result == text) return text;
    qsizetype end = result.size();
    while (end > 0 && result.at(end - 1).isSpace()) --end;
    return result.left(end);
}

bool citesNoGivenPaper(const QString& reply, const QSet<QString>& allowed) {
    if (allowed.isEmpty()) return false;
    // Stripped first because the test below is a plain substring search: with "2401.1234" allowed,
    // a refused "arXiv:2401.12345" would otherwise count as a citation of it.
    const QString stripped = stripUnreturnedCitations(reply, allowed);
    for (const QString& id : allowed)
        if (stripped.contains(id)) return false;
    return true;
}

std::optional<QList<ChatMessage>> buildCitationRetry(const QList<ChatMessage>& history, const QString& reply,
                                                     const QSet<QString>& allowed) {
    static const Rx speaksOfResearch(
        QStringLiteral(R"(\barxiv\b|\bet al\.|\bpapers?\b|\bresearch\b|\bstud(?:y|ies)\b|\bfindings?\b)"),
        Rx::CaseInsensitiveOption);
    if (!speaksOfResearch.match(reply).hasMatch() || !citesNoGivenPaper(reply, allowed)) return std::nullopt;
    QList<ChatMessage> retry = history;
    retry << ChatMessage::assistant(reply)
          << ChatMessage::user(QStringLiteral(
                 "Your answer cites none of the related papers you were given. Answer again, saying what one or "
                 "two of those papers found and ending each with its (arXiv:ID)."));
    return retry;
}

}  // namespace tarnwell
