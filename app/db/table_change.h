#pragma once
// What a typed write changed, and how watching queries learn of it. A delete in a table also
// reaches the tables whose rows depend on it (the cascade rules), so a query over a dependent
// table re-runs although no statement named it.

#include "app/db/table_schema.h"

#include <QList>
#include <QObject>

#include <functional>
#include <optional>

namespace tarnwell {

enum class ChangeKind { insert, update, remove };

struct TableChange {
    TableId table;
    // None stands for any kind.
    std::optional<ChangeKind> kind;

    friend bool operator==(const TableChange&, const TableChange&) = default;
};

// The given changes widened by the cascade rules, in the order they were reached.
QList<TableChange> expandTableChanges(const QList<TableChange>& changes);

// Says which tables typed writes changed (after the cascade rules).
class TableWatch : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void tablesChanged(const QList<tarnwell::TableChange>& changes);
    // A `nodes` row that a statement inserted, updated or deleted, raw statements and writes rolled
    // back later included. Sent while the statement runs: a receiver must not use the database.
    // `positionOnly`: the statement set the node's position columns and nothing else.
    void nodeRowWritten(qint64 rowid, bool positionOnly);
    // Right after a position write's nodeRowWritten: the position it set the row to.
    void nodePositionWritten(qint64 rowid, std::optional<double> x, std::optional<double> y);
    // The work of a transaction or savepoint was undone (or may have been): the rows told written
    // since it began may hold again what they held before.
    void rolledBack();
};

// Calls `rerun` whenever a change reaches one of `tables`, for as long as `context` lives.
QMetaObject::Connection watchTables(TableWatch& watch, QList<TableId> tables, QObject* context,
                                    std::function<void()> rerun);

}  // namespace tarnwell
