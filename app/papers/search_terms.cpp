/*
 * Builds the prompt that asks a model for search terms, reads the reply back into terms, and tests
 * or merges query text before a search. The prompt and the parser are two halves of one format:
 * the labels and the term limit that buildSearchTermsPrompt states are the ones parseSearchTerms
 * reads, so they must change together. The subject-word test and the weight merge both split text
 * with tokenizeQuery. No function here keeps state between calls apart from constant tables and
 * patterns.
 */
#include "app/papers/search_terms.h"

#include "app/llm/reasoning_text.h"
#include "app/papers/paper_search.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace tarnwell {

namespace {

QString languageName(const QString& code) {
    static const QHash<QString, QString> names{{"en", "English"}, {"fr", "French"},   {"de", "German"},
                                               {"es", "Spanish"}, {"it", "Italian"},  {"pt", "Portuguese"},
                                               {"ru", "Russian"}, {"zh", "Chinese"},  {"ja", "Japanese"},
                                               {"ko", "Korean"}};
    // A code outside the table stands for itself, so "nl" appears in the prompt as "nl".
    return names.value(code, code);
}

// Entries must be lower case, because isSubjectWord lowers a token before looking it up.
const QSet<QString>& genericWords() {
    static const QSet<QString> words{
        "about",    "answer",  "answers",     "basic",     "basics",   "central",     "concept",   "concepts",
        "definition", "definitions", "detail", "details",  "example",  "examples",    "general",   "idea",
        "ideas",    "info",    "information", "intro",     "introduction", "item",    "items",     "key",
        "main",     "misc",    "miscellaneous", "new",     "node",     "nodes",       "note",      "notes",
        "other",    "others",  "overview",    "principle", "principles", "question",  "questions", "source",
        "sources",  "still",   "subtopic",    "subtopics", "summary",  "theories",    "theory",    "thing",
        "things",   "topic",   "topics",      "understanding", "unsure"};
    return words;
}

QString quoted(const QString& text) { return u'"' + text + u'"'; }

}  // namespace

QString clipQuestion(const QString& text) {
    static const QRegularExpression whitespace(QStringLiteral(R"(\s+)"));
    // Whitespace is collapsed before the length is measured, so runs of blanks do not use up the
    // limit and a line break cannot split the quoted line in the prompt.
    QString clipped = QString(text).replace(whitespace, QStringLiteral(" ")).trimmed();
    if (clipped.size() > 500) {
        // The ellipsis comes on top of the cut, so a result has at most 501 characters. If the
        // 500th is a space it is dropped first, which gives 499 plus the ellipsis.
        clipped.truncate(500);
        while (!clipped.isEmpty() && clipped.back().isSpace()) clipped.chop(1);
        clipped += QChar(0x2026);
    }
    return clipped;
}

QString buildSearchTermsPrompt(const SearchTermsRequest& request) {
    QStringList names;
    for (const QString& code : request.languages) names << languageName(code);
    const QString languages = names.join(QStringLiteral(" or "));
    // Whether a question is present decides the opening, the question lines and the labels
    // offered. A previous question without a current one is ignored.
    const std::optional<QString> question = request.question ? std::optional(clipQuestion(*request.question)) : std::nullopt;
    QStringList lines;
    lines << (question ? QStringLiteral("Turn a question about a mind-map node into search terms for an index of "
                                        "scientific articles written in ")
                       : QStringLiteral("Turn a mind-map node into search terms for an index of scientific articles "
                                        "written in ")) +
                 languages + u'.';
    lines << QString();
    if (question) {
        lines << QStringLiteral("Question: ") + quoted(*question);
        if (request.previousQuestion)
            lines << QStringLiteral("Asked before it: ") + quoted(clipQuestion(*request.previousQuestion));
    }
    // The path starts at the node itself and ends at the root. value(0) yields an empty string for
    // an empty path, where indexing would be out of range.
    lines << QStringLiteral("Node: ") + quoted(request.pathNodes.value(0));
    if (request.pathNodes.size() > 1) {
        QStringList context;
        // Walks backwards to put the root first: the path Leaf, Branch, Root gives "Root" >
        // "Branch", and the leaf is left to the Node line.
        for (qsizetype i = request.pathNodes.size() - 1; i >= 1; --i) context << quoted(request.pathNodes[i]);
        lines << QStringLiteral("Context, from the root: ") + context.join(QStringLiteral(" > "));
    }
    lines << QString();
    lines << QStringLiteral("Write at most %1 search terms, one per line, each one to three words, in ").arg(kMaxSearchTerms) +
                 languages + QStringLiteral(" only.");
    lines << QStringLiteral("Translate every word that is not in ") + languages +
                 QStringLiteral(". Keep only words that name the subject; leave out filler such as \"tell me about\", "
                                "\"overview\" or \"introduction\".");
    if (question)
        lines << QStringLiteral("Start each line with \"question:\" for what the question asks about, \"node:\" for a "
                                "term from the node itself, or \"context:\" for a term from its context. Keep the "
                                "node's subject among the terms.");
    else
        lines << QStringLiteral("Start each line with \"node:\" for a term from the node itself, or \"context:\" for a "
                                "term from its context.");
    lines << QStringLiteral("Answer with the lines only.");
    return lines.join(u'\n');
}

std::optional<QList<SearchTerm>> parseSearchTerms(const QString& reply) {
    // Takes an optional bullet or number, an optional label, then the term: "2. Node: graph
    // theory" gives the label "Node" and the term "graph theory".
    static const QRegularExpression line(
        QStringLiteral(R"(^\s*(?:[-*•]|\d+[.)])?\s*(?:(question|node|context)\s*:\s*)?(.+?)\s*$)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression leading(QStringLiteral("^[\"'`\u201C\u201D]+"));
    // Quotes and punctuation share one class, so a mixed ending such as the quote and comma in
    // "graph theory", goes in one pass.
    static const QRegularExpression trailing(QStringLiteral("[\"'`\u201C\u201D.,;]+$"));
    static const QRegularExpression whitespace(QStringLiteral(R"(\s+)"));
    static const QRegularExpression runTogether(QStringLiteral(R"(^(?:[A-Z][a-z]+){2,}$)"));
    static const QRegularExpression lowerUpper(QStringLiteral(R"((?<=[a-z])(?=[A-Z]))"));
    QList<SearchTerm> terms;
    for (const QString& text : stripReasoning(reply).split(u'\n')) {
        // Only accepted terms count towards the limit; skipped lines use up none of it.
        if (terms.size() >= kMaxSearchTerms) break;
        const auto match = line.match(text);
        if (!match.hasMatch()) continue;
        const QString label = match.captured(1).toLower();
        QString term = match.captured(2);
        term.remove(leading);
        term.remove(trailing);
        term = term.trimmed();
        // Drops headings such as "Here are the terms:". A bare "node:" ends here too: with nothing
        // after the label, the pattern takes the whole text as the term.
        if (term.isEmpty() || term.endsWith(u':')) continue;
        // Without a label the line may be chatter, so it passes only with at most four words and
        // no "!" or "?". Labelled lines are not held to this.
        if (label.isEmpty() &&
            (term.split(whitespace, Qt::SkipEmptyParts).size() > 4 || term.contains(u'!') || term.contains(u'?')))
            continue;
        // Splits words written as one: "GraphTheory" becomes "Graph Theory". "DNA" stays whole,
        // since each part needs a capital followed by small letters.
        if (runTogether.match(term).hasMatch()) term.replace(lowerUpper, QStringLiteral(" "));
        // A term without a label counts as primary, like those labelled question or node.
        terms.append({label != QLatin1String("context"), term});
    }
    // A returned list therefore holds at least one term.
    if (terms.isEmpty()) return std::nullopt;
    return terms;
}

QStringList corpusLanguages(const PaperData& data) {
    QStringList languages;
    if (const ReadJson* list = jsonList(jsonMember(data.searchIndex(), "languages")))
        for (const ReadJson& code : *list)
            if (const auto text = jsonText(&code); text && !text->isEmpty()) languages << *text;
    // The result is never empty, so a prompt built from it has a language to name.
    if (languages.isEmpty()) languages << QStringLiteral("en");
    return languages;
}

// Whole numbers are no subject: "2023" fails while "3d" passes. The lookup ignores case.
bool isSubjectWord(const QString& token) {
    if (genericWords().contains(token.toLower())) return false;
    bool integer = false;
    token.toLongLong(&integer);
    return !integer;
}

// Text that yields no tokens has no subject word, as any_of is false for an empty range.
bool hasSubjectWord(const QString& text) {
    const QStringList tokens = tokenizeQuery(text);
    return std::any_of(tokens.begin(), tokens.end(), isSubjectWord);
}

// One subject word in any query is enough; otherwise the new question decides. The previous
// question is not consulted.
bool worthGrounding(const QList<GroundingQuery>& queries, const std::optional<QuestionPair>& question) {
    if (std::any_of(queries.begin(), queries.end(), [](const GroundingQuery& query) { return hasSubjectWord(query.text); }))
        return true;
    return question && hasSubjectWord(question->question);
}

// With "graph theory" at 1.0 and "graph" at 0.5, "graph" keeps the weight 1.0. The joined text
// still repeats it: "graph theory graph".
std::pair<QString, QHash<QString, double>> combineSearchTerms(const QList<GroundingQuery>& terms) {
    QHash<QString, double> weights;
    QStringList texts;
    for (const GroundingQuery& term : terms) {
        texts << term.text;
        for (const QString& token : tokenizeQuery(term.text)) {
            const auto found = weights.constFind(token);
            if (found == weights.cend() || found.value() < term.weight) weights.insert(token, term.weight);
        }
    }
    return {texts.join(u' '), weights};
}

}  // namespace tarnwell
