/*
 * Builds the prompt texts for turns with tools and converts small pieces of tool data for the
 * chat. The article prompt is the general preamble wrapped around a base prompt plus a citation
 * rule. The remaining functions inspect a reply, word a progress line, read one paper entry and
 * close a pending message; they share no state.
 */
#include "app/llm/agent/tool_prompts.h"

#include <QRegularExpression>

namespace tarnwell {

QString toolUsePreamble(const ToolCallingPrompt& prompt) {
    return QStringLiteral(
               "You can call tools to look things up. Call one whenever the instructions below ask for it, and "
               "whenever you need a fact you do not have; never invent what a tool would return. When you have "
               "enough, answer in plain text without calling another tool.\n\n") +
           prompt.instructions;
}

QString articleToolSystemPrompt(const QString& basePrompt) {
    return toolUsePreamble({basePrompt + QStringLiteral(
                                             "\n\nWhen the user asks about research, papers or recent work, call "
                                             "arxiv_search_papers before you answer, and cite each paper you use by "
                                             "its arXiv id; never cite a paper from memory.")});
}

bool mentionsPapers(const QString& reply) {
    // Matches in any letter case and on word boundaries: "2401.01234" and "Papers" count,
    // "newspaper" does not.
    static const QRegularExpression pattern(QStringLiteral(R"re(\barxiv\b|\b\d{4}\.\d{4,5}\b|\bet al\.|\bpapers?\b)re"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(reply).hasMatch();
}

QString toolProgressLabel(const QString& toolName) {
    QString words = toolName;
    const qsizetype prefix = words.indexOf(QStringLiteral("arxiv_"));
    // Removes the six characters of the prefix at its first occurrence, so "arxiv_search_papers"
    // ends up as "search papers"; a name without the prefix only has its underscores replaced.
    if (prefix >= 0) words.remove(prefix, 6);
    words.replace(u'_', u' ');
    return QStringLiteral("Reading arXiv: ") + words + QChar(0x2026);
}

QString modelNameOrUnknown(const AiSettings& settings) {
    // Trimming serves the blank test only; a name that is not blank is returned with its spaces
    // intact.
    return settings.model.trimmed().isEmpty() ? QStringLiteral("unknown") : settings.model;
}

PaperSource paperSourceFromJson(const OrderedJson& map) {
    // A missing member and one of another type both give an empty text, so a partial entry still
    // yields a source.
    const auto text = [&](const char* key) {
        const auto found = map.find(key);
        return found != map.end() && found->is_string() ? fromUtf8(found->get<std::string>()) : QString();
    };
    return {text("id"), text("title"), text("url")};
}

ChatMessage completeToolTurnReply(const ChatMessage& pending, const QString& preparedAnswer,
                                  const QList<PaperSource>& papers) {
    ChatMessage finished = pending.copyWith({.text = preparedAnswer, .pending = false, .rawResponse = preparedAnswer});
    // copyWith never clears a field, and a reply without papers shows no sources at all.
    finished.sources = papers.isEmpty() ? std::nullopt : std::optional(papers);
    return finished;
}

}  // namespace tarnwell
