#pragma once
// The texts that embedding engines see: node HTML reduced to plain words, and the text of a node
// as each model wants it.

#include <QString>

#include <optional>

namespace tarnwell {

inline constexpr char kOnnxEmbeddingModelId[] = "all-minilm-l6-v2";
inline constexpr char kHashedEmbeddingModelId[] = "local-hash-384";

// Every run of white space as one blank, trimmed.
QString squeezeWhitespace(const QString& text);
// Line breaks, paragraph and block ends and every other tag become blanks; the five common
// entities are decoded ("&amp;" first); white space squeezed.
QString stripHtmlForEmbedding(const QString& html);
QString embeddingPlainText(const QString& text);
// At most 100 characters, cut back to a word end when the cut falls inside a word.
QString clipToWordBoundary(const QString& text);
// The text embedded for a node of the given model (an absent note or detail counts as empty).
QString embeddingTextForNode(const QString& modelId, const std::optional<QString>& detailHtml,
                             const std::optional<QString>& noteHtml, const QString& title);

}  // namespace tarnwell
