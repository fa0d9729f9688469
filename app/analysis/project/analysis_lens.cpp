/*
 * Supplies the fixed vocabulary of the lenses and the small lookups that prompt building rests on.
 * The lower-case lens name serves both as the text parseAnalysisLens accepts and as the first half
 * of the key under which a child guide is found, while lensInfoOf gives the level names, verb and
 * title put into the prompts. ExpansionScope answers questions about a flat list of nodes linked
 * only by parent keys. Nothing here keeps changing state; the tables and the pattern are built
 * once, on first use.
 */
#include "app/analysis/project/analysis_lens.h"

#include <QRegularExpression>

namespace tarnwell {

QString name(AnalysisLens lens) {
    switch (lens) {
    case AnalysisLens::architecture: return QStringLiteral("architecture");
    case AnalysisLens::features: return QStringLiteral("features");
    case AnalysisLens::datamodel: return QStringLiteral("datamodel");
    case AnalysisLens::techstack: return QStringLiteral("techstack");
    }
    return {};
}

// The records are function statics, so the returned reference stays valid after the call and
// callers may hold it. The order of levels carries meaning: a node at level n has the kind
// levels[n] and its children levels[n + 1].
const LensInfo& lensInfoOf(AnalysisLens lens) {
    static const LensInfo architecture{
        QStringLiteral("Architecture"),
        {QStringLiteral("system"), QStringLiteral("layer"), QStringLiteral("module"), QStringLiteral("unit")},
        QStringLiteral("depends on"),
        QStringLiteral("The parts the system is built from, and what depends on what."),
        QStringLiteral("account_tree")};
    static const LensInfo features{
        QStringLiteral("Features"),
        {QStringLiteral("product"), QStringLiteral("area"), QStringLiteral("feature"), QStringLiteral("behaviour")},
        QStringLiteral("uses"),
        QStringLiteral("What someone using the product can do, area by area."),
        QStringLiteral("star_outline")};
    static const LensInfo datamodel{
        QStringLiteral("Data model"),
        {QStringLiteral("domain"), QStringLiteral("aggregate"), QStringLiteral("entity"), QStringLiteral("field")},
        QStringLiteral("references"),
        QStringLiteral("The data the project keeps, and how its pieces refer to each other."),
        QStringLiteral("storage")};
    static const LensInfo techstack{
        QStringLiteral("Tech stack"),
        {QStringLiteral("stack"), QStringLiteral("category"), QStringLiteral("technology"), QStringLiteral("detail")},
        QStringLiteral("builds"),
        QStringLiteral("The languages, libraries and tools it is built and shipped with."),
        QStringLiteral("tune")};
    switch (lens) {
    case AnalysisLens::architecture: return architecture;
    case AnalysisLens::features: return features;
    case AnalysisLens::datamodel: return datamodel;
    case AnalysisLens::techstack: return techstack;
    }
    return architecture;
}

std::optional<AnalysisLens> parseAnalysisLens(const std::optional<QString>& text) {
    // A missing text becomes an empty string, which equals no lens name. Only case is forgiven:
    // "Features" matches, " features" with a leading space does not.
    const QString wanted = text.value_or(QString()).toLower();
    for (AnalysisLens lens : {AnalysisLens::architecture, AnalysisLens::features, AnalysisLens::datamodel,
                              AnalysisLens::techstack})
        if (name(lens) == wanted) return lens;
    return std::nullopt;
}

QString name(AnalysisField field) {
    switch (field) {
    case AnalysisField::title: return QStringLiteral("title");
    case AnalysisField::detail: return QStringLiteral("detail");
    case AnalysisField::evidence: return QStringLiteral("evidence");
    }
    return {};
}

// The pointer leads into nodes, so it lasts only until that list is changed or destroyed. With
// duplicate keys the first one in the scope's order wins.
const ScopedNode* ExpansionScope::find(const QString& wanted) const {
    for (const ScopedNode& node : nodes)
        if (node.key == wanted) return &node;
    return nullptr;
}

// Climbs from each node towards the top. With b under a and a under root, asking for root yields
// both, asking for a yields b alone.
QStringList ExpansionScope::keysBeneath(const QString& ancestor) const {
    QStringList beneath;
    for (const ScopedNode& node : nodes) {
        if (node.key == ancestor) continue;
        // Keys already climbed through end the walk, so parents that form a loop cannot keep it
        // running forever.
        QSet<QString> seen{node.key};
        std::optional<QString> parent = node.parentKey;
        while (parent && !seen.contains(*parent)) {
            // Tested before the parent is looked up, so an ancestor that has no node of its own in
            // the scope still counts.
            if (*parent == ancestor) {
                beneath << node.key;
                break;
            }
            seen.insert(*parent);
            const ScopedNode* up = find(*parent);
            if (!up) break;
            parent = up->parentKey;
        }
    }
    return beneath;
}

std::optional<QString> mapLanguageInstruction(const std::optional<QString>& language) {
    // Admits 2 to 40 characters, a letter first and then letters, spaces, brackets or hyphens.
    // "Chinese (Simplified)" passes; a single letter, a digit or a line break does not, which
    // keeps longer free text out of the system prompt.
    static const QRegularExpression shape(QStringLiteral("^[\\p{L}][\\p{L} ()-]{1,39}$"));
    if (!language) return std::nullopt;
    const QString trimmed = language->trimmed();
    if (trimmed.compare(QLatin1String("English"), Qt::CaseInsensitive) == 0) return std::nullopt;
    if (!shape.match(trimmed).hasMatch()) return std::nullopt;
    return QStringLiteral("Map language: write every title, detail and reason in ") + trimmed +
           QStringLiteral(". A name taken from the code (a class, a function, a file, a package, a product) is never "
                          "translated: keep it exactly as the code spells it. Keys, kinds and paths stay as they are.");
}

QString collapseWhitespace(const QString& text) { return text.simplified(); }

}  // namespace tarnwell
