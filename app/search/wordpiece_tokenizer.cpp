/*
 * Turns text into the fixed-length id sequence a BERT-style model takes as input.
 * fromVocabularyText builds the map from token to line number; encode cuts a text into lower-cased
 * words, has wordPieces break each one up, and frames and pads the ids. The vocabulary is only
 * read once it is built.
 */
#include "app/search/wordpiece_tokenizer.h"

#include <QRegularExpression>

namespace tarnwell {

namespace {

// These ids serve only when the vocabulary lacks the special token; otherwise its line number is
// used.
constexpr qint64 kDefaultClsId = 101;
constexpr qint64 kDefaultSepId = 102;
constexpr qint64 kDefaultPadId = 0;
constexpr qint64 kDefaultUnknownId = 100;

}  // namespace

WordPieceTokenizer WordPieceTokenizer::fromVocabularyText(const QString& text) {
    QHash<QString, qint64> vocabulary;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype line = 0; line < lines.size(); ++line) {
        // Trimming also drops the carriage return of a CRLF line, which would keep the token from
        // matching.
        const QString token = lines.at(line).trimmed();
        if (!token.isEmpty()) vocabulary.insert(token, line);
    }
    return WordPieceTokenizer(std::move(vocabulary));
}

std::vector<qint64> WordPieceTokenizer::encode(const QString& text) const {
    static const QRegularExpression whitespace(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    std::vector<qint64> ids;
    ids.reserve(kSequenceLength);
    ids.push_back(idOr(QStringLiteral("[CLS]"), kDefaultClsId));
    const QStringList words = text.toLower().trimmed().split(whitespace, Qt::SkipEmptyParts);
    for (const QString& word : words) {
        // One place stays free for [SEP], so at most 126 pieces follow [CLS].
        if (ids.size() >= kSequenceLength - 1) break;
        for (const qint64 id : wordPieces(word)) {
            if (ids.size() >= kSequenceLength - 1) break;
            ids.push_back(id);
        }
    }
    ids.push_back(idOr(QStringLiteral("[SEP]"), kDefaultSepId));
    const qint64 pad = idOr(QStringLiteral("[PAD]"), kDefaultPadId);
    while (ids.size() < kSequenceLength) ids.push_back(pad);
    return ids;
}

std::vector<qint64> WordPieceTokenizer::wordPieces(const QString& word) const {
    const qint64 unknown = idOr(QStringLiteral("[UNK]"), kDefaultUnknownId);
    if (word.size() > kMaxWordLength) return {unknown};
    std::vector<qint64> pieces;
    qsizetype start = 0;
    while (start < word.size()) {
        bool found = false;
        // The longest rest is tried first: with "play" and "##ing" known but not "playing", the
        // word "playing" gives those two ids.
        for (qsizetype end = word.size(); end > start; --end) {
            QString piece = word.mid(start, end - start);
            if (start > 0) piece.prepend(QLatin1String("##"));
            const auto match = vocabulary_.constFind(piece);
            if (match != vocabulary_.constEnd()) {
                pieces.push_back(match.value());
                start = end;
                found = true;
                break;
            }
        }
        // One part without a match makes the whole word unknown, and the pieces already found are
        // dropped.
        if (!found) return {unknown};
    }
    return pieces;
}

}  // namespace tarnwell
