#pragma once
// The lenses of a code analysis and the records that describe one node the agent grows: what it
// asks for, and the part of the map around it that an expansion may revise.

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace tarnwell {

enum class AnalysisLens { architecture, features, datamodel, techstack };
QString name(AnalysisLens lens);

struct LensInfo {
    QString title;
    // From the root down.
    std::array<QString, 4> levels;
    QString verb;
    // One line shown beside the lens wherever the user picks one.
    QString blurb;
    // The Material icon shown with it: a tree, a star, a data store, sliders.
    QString icon;

    const QString& lastLevel() const { return levels.back(); }
};

const LensInfo& lensInfoOf(AnalysisLens lens);

// Lower-cased and compared with the lens names; none when nothing matches.
std::optional<AnalysisLens> parseAnalysisLens(const std::optional<QString>& text);

struct NodeAncestor {
    QString key;
    QString kind;
    QString title;

    bool operator==(const NodeAncestor&) const = default;
};

struct NodeSpec {
    QString key;
    QString kind;
    int level = 0;
    QString title;
    // Root first.
    QList<NodeAncestor> ancestors;
    QStringList siblingKeys;
    QStringList places;

    bool operator==(const NodeSpec&) const = default;
};

enum class AnalysisField { title, detail, evidence };
QString name(AnalysisField field);

struct ScopedNode {
    QString key;
    std::optional<QString> parentKey;
    QString mapNodeId;
    QString title;
    QString detail;
    QStringList evidence;
    bool writtenByAnalysis = false;
    QSet<AnalysisField> userEditedFields;
};

struct ExpansionScope {
    QString key;
    QString rootKey = QStringLiteral("root");
    // In the scope's order.
    QList<ScopedNode> nodes;

    const ScopedNode* find(const QString& key) const;
    // Every key whose chain of parents reaches the key, the key itself excluded.
    QStringList keysBeneath(const QString& key) const;
};

// The instruction for a map written in another language than English, or none.
std::optional<QString> mapLanguageInstruction(const std::optional<QString>& language);

// Runs of white space become one space; the ends are trimmed.
QString collapseWhitespace(const QString& text);

}  // namespace tarnwell
