#pragma once
// What the two content forms of an XMind file share while one file is read.

#include "app/core/shared_text_blocks.h"
#include "app/core/timestamp.h"
#include "app/core/uuid.h"
#include "app/io/import_helpers.h"
#include "app/model/map_document.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <string_view>
#include <utility>

namespace tarnwell {

// A whole number as written: none, a value, or too large for 64 bits.
struct WholeNumber {
    enum class Kind { none, value, overflow };
    Kind kind = Kind::none;
    qint64 value = 0;

    static WholeNumber of(qint64 v) { return {Kind::value, v}; }
    static WholeNumber overflowing() { return {Kind::overflow, 0}; }
    std::optional<qint64> valueIfAny() const { return kind == Kind::value ? std::optional(value) : std::nullopt; }
};

// An optional sign and ASCII digits, blanks around allowed.
WholeNumber parseWholeNumber(QStringView text);

// The instant of a timestamp in milliseconds: a count of at least 1 in local time, the read's time
// otherwise. Throws std::out_of_range for a count beyond the dates a Timestamp holds.
Timestamp xmindTimestamp(const WholeNumber& millis, Timestamp now);

// The icon of an XMind marker id (any case), none for a marker the map has no icon for.
std::optional<QString> xmindMarkerIcon(const QString& markerId);

// Positions start to end of the ids, both included, stopping at the end of the list.
QStringList sliceIds(const QStringList& ids, qint64 start, qint64 end);
// The first "(start,end)" in the text as a slice of the ids; an end before the start gives nothing.
QStringList rangeTextSlice(const QString& text, const QStringList& ids);

// One file being read: its ids and the records made so far.
class XmindRead {
public:
    XmindRead(QString mapId, Timestamp now) : mapId(std::move(mapId)), now(now) {}

    // The new id of an XMind id, entered with a fresh one when it is new.
    QString enter(const QString& xmindId);
    // The new id of an XMind id, or none when the table lacks it.
    std::optional<QString> lookup(const QString& xmindId) const;
    // The translated id, or the id as written when the table lacks it.
    QString translateOrKeep(const QString& xmindId) const { return lookup(xmindId).value_or(xmindId); }
    // The ids as translated, each kept as written when the table lacks it.
    QStringList translateAll(const QStringList& xmindIds) const;

    // The id of a new node: the one the table gives its XMind id (entered when new), or a fresh one
    // when it has none or an earlier node took it already (XMind ids may repeat; node ids may not).
    QString takeNodeId(const std::optional<QString>& xmindId);
    // The id for a new record of its kind: the candidate, or a fresh one when an earlier record of
    // that kind already took it.
    QString uniqueSheetId(const QString& candidate) { return unique(usedSheetIds_, candidate); }
    QString uniqueEdgeId(const QString& candidate) { return unique(usedEdgeIds_, candidate); }
    QString uniqueBoundaryId(const QString& candidate) { return unique(usedBoundaryIds_, candidate); }

    // A text of the file, laid beside the others where it can be: each topic has an id and a title.
    QString text(std::string_view utf8) { return texts_.text(utf8); }

    // Room for this many nodes, so that the list does not move every node as it grows; their ids
    // come out ascending, as the rows are best written.
    void reserveNodes(qsizetype count);
    // Makes the node with that id a summary of the ids; nothing when no node has it.
    void markSummary(const QString& nodeId, const QStringList& summarised);
    void appendBoundary(const QString& id, const QString& sheetId, QStringList nodeIds, std::optional<QString> title);
    void appendEdge(const QString& id, const QString& sheetId, const QString& sourceId, const QString& targetId,
                    std::optional<QString> label);
    // A new node with the given topic defaults (sheet, parent, times), made in place at the end of
    // the list; the reference holds until the next node is added.
    MapNode& addNode(const QString& id, const QString& sheetId, const std::optional<QString>& parentId,
                     NodeType type, const WholeNumber& timestamp);

    // Balances each sheet root's sides and builds the document; the records move into it, so it is
    // called once.
    MapDocument finish(const QString& fileName, QList<NamedStyle> namedStyles, MapSettings settings);

    const QString mapId;
    const Timestamp now;
    QList<MapSheet> sheets;
    // Characters that map files may not hold, left out of the texts they stood in.
    qsizetype leftOutCharacters = 0;

private:
    static QString unique(QSet<QString>& used, const QString& candidate);

    // Enters the nodes' ids not entered yet, in the order they were taken.
    void enterTakenIds() const;
    QString freshId();

    struct EnteredId {
        QString id;
        // Every id the table gives is fresh, so only a repeated XMind id can give a node the id of
        // another: a set of the node ids would cost an entry per node.
        bool takenByNode = false;
    };
    mutable QHash<QString, EnteredId> ids_;
    // The XMind ids of nodes, with the ids they took, that the table is yet to hold: most files
    // never look one up, and a table entry for every topic costs more than reading the topic.
    // Entered before the table is next used; the first node of a repeated XMind id keeps it.
    mutable QList<std::pair<QString, QString>> takenIds_;
    QSet<QString> usedSheetIds_;
    QSet<QString> usedEdgeIds_;
    QSet<QString> usedBoundaryIds_;
    QList<MapNode> nodes_;
    // Node positions by id, filled up to indexedNodes_ when a summary needs one: most files have
    // none, and every topic would pay for its entry.
    QHash<QString, qsizetype> nodeIndex_;
    qsizetype indexedNodes_ = 0;
    QList<MapEdge> edges_;
    QList<MapBoundary> boundaries_;
    SharedTextBlocks texts_;
    AscendingUuidsV4 nodeIds_{0};
};

// The sheets of content.json into the read.
void readXmindJson(const QByteArray& content, XmindRead& read);
// The sheets of content.xml into the read.
void readXmindXml(const QByteArray& content, XmindRead& read);

struct XmindStyles {
    QList<NamedStyle> namedStyles;
    MapSettings settings;
    qsizetype leftOutCharacters = 0;
};
// The named topic styles and the map settings of styles.xml.
XmindStyles readXmindStyles(const QByteArray& content, const QString& mapId);

}  // namespace tarnwell
