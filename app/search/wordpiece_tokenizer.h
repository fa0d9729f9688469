#pragma once
// BERT WordPiece: lower-cased words split at white space, each taken apart by greedy longest match
// against the vocabulary, framed by [CLS] and [SEP] and padded to 128 ids.

#include <QHash>
#include <QString>

#include <vector>

namespace tarnwell {

class WordPieceTokenizer {
public:
    static constexpr int kSequenceLength = 128;
    static constexpr int kMaxWordLength = 200;

    explicit WordPieceTokenizer(QHash<QString, qint64> vocabulary) : vocabulary_(std::move(vocabulary)) {}
    // One token a line, its id the line's number (blank lines count, the later of two equal lines wins).
    static WordPieceTokenizer fromVocabularyText(const QString& text);

    const QHash<QString, qint64>& vocabulary() const { return vocabulary_; }
    // Always kSequenceLength ids.
    std::vector<qint64> encode(const QString& text) const;
    std::vector<qint64> wordPieces(const QString& word) const;

private:
    qint64 idOr(const QString& token, qint64 fallback) const { return vocabulary_.value(token, fallback); }

    QHash<QString, qint64> vocabulary_;
};

}  // namespace tarnwell
