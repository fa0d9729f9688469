#pragma once
// Search terms for grounding: the prompt that asks the model for a few short terms, the defensive
// reading of its reply, the test for words worth searching and the merge of weighted terms.

#include "app/papers/paper_data.h"
#include "app/papers/paper_services.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace tarnwell {

struct SearchTermsRequest {
    QStringList pathNodes;
    QStringList languages;
    std::optional<QString> question;
    std::optional<QString> previousQuestion;
};

struct SearchTerm {
    bool primary = true;
    QString text;

    bool operator==(const SearchTerm&) const = default;
};

// A reply gives at most this many terms.
inline constexpr int kMaxSearchTerms = 6;

QString clipQuestion(const QString& text);
QString buildSearchTermsPrompt(const SearchTermsRequest& request);
std::optional<QList<SearchTerm>> parseSearchTerms(const QString& reply);
QStringList corpusLanguages(const PaperData& data);

bool isSubjectWord(const QString& token);
bool hasSubjectWord(const QString& text);
bool worthGrounding(const QList<GroundingQuery>& queries, const std::optional<QuestionPair>& question);

// The texts joined with " " and, per token, the highest weight of a query holding it.
std::pair<QString, QHash<QString, double>> combineSearchTerms(const QList<GroundingQuery>& terms);

}  // namespace tarnwell
