#pragma once
// The content hashes by which a later analysis tells its own text from text the user changed,
// the evidence list of a node, and the role a lens level gives a node.

#include "app/analysis/project/map_tools.h"
#include "app/core/timestamp.h"
#include "app/model/map_node.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwell {

// The first 8 lower-case hex digits of SHA-1 over the UTF-8 bytes.
QString analysisHash8(const QString& text);

// Detail or note HTML as comparable plain text; formatted HTML ends in a blank, U+0001 and
// "formatted", so it never matches the hash of its plain text.
QString htmlToText(const std::optional<QString>& html);

// Four optional parts of 8 lower-case hex digits: title, detail, note and parent.
struct AnalysisHash {
    std::optional<QString> t;
    std::optional<QString> d;
    std::optional<QString> n;
    std::optional<QString> p;

    // Malformed pieces are skipped; a later piece of the same name wins.
    static AnalysisHash parse(const std::optional<QString>& text);
    // "t:…;d:…;n:…;p:…" with the parts present.
    QString format() const;
    // False only when the title, detail and note parts are all present and match the node's
    // current content; a part missing counts as changed.
    bool userChanged(const MapNode& node) const;
    bool operator==(const AnalysisHash&) const = default;
};

enum class FieldOwner { unknown, analysis, user };

// `current` is normalised as the part was made.
FieldOwner fieldOwner(const std::optional<QString>& storedPart, const QString& current);

// t, d and n of the node's current content, no p.
AnalysisHash nodeContentHash(const MapNode& node);

// The parent's key, else "node:" and its id.
QString parentReference(const std::optional<QString>& parentKey, const std::optional<QString>& parentId);

// "Evidence: " and the paths, unaltered, joined by ", ".
QString evidenceLine(const QStringList& evidence);

// The detail, then the evidence line, whitespace collapsed.
QString proposalDetailText(const NodeProposal& proposal);

// A JSON array of the trimmed entries, blanks and repeats dropped.
QString encodeEvidenceList(const QStringList& entries);

// The text of twl.analysisRunAt: the time in UTC as ISO-8601 ending in "Z".
inline QString formatRunTimestamp(const Timestamp& time) { return time.toUtc().toIso8601(); }

// The palette role of a lens level, or none.
std::optional<QString> roleForKind(const QString& kind);

}  // namespace tarnwell
