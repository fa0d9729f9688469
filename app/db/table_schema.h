#pragma once
// The seventeen tables by a fixed enumeration (no table name ever comes from text), each with its
// column definitions and primary key, and the table objects that stand for them in statements.

#include "app/db/column.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <array>

namespace tarnwell {

// In the order of creation in a new file.
enum class TableId {
    maps,
    sheets,
    nodes,
    edges,
    namedStyles,
    boundaries,
    aiContributions,
    nodeChatMessages,
    mapChatMessages,
    providerCredentials,
    deletions,
    syncPeers,
    mapVersionVectors,
    mapViewStates,
    analysisRuns,
    analysisRunNodes,
    analysisRunEvents,
};
inline constexpr int kTableCount = 17;

struct TableSchema {
    TableId id;
    QString name;
    QList<ColumnDefinition> columns;
    QStringList primaryKey;  // empty when an autoincrement column carries the key

    // "CREATE TABLE IF NOT EXISTS "name" (definitions[, PRIMARY KEY (...)]);"
    QString createStatement() const;
};

const TableSchema& tableSchema(TableId id);

// A table as it stands in a statement: under its name, or under an alias ("excluded").
class SqlTable {
public:
    explicit SqlTable(TableId id, QString alias = {}) : schema_(&tableSchema(id)), alias_(std::move(alias)) {}

    TableId id() const { return schema_->id; }
    const QString& tableName() const { return schema_->name; }
    const QString& aliasOrName() const { return alias_.isEmpty() ? schema_->name : alias_; }
    const QList<ColumnDefinition>& columns() const { return schema_->columns; }
    const QStringList& primaryKey() const { return schema_->primaryKey; }
    const TableSchema& schema() const { return *schema_; }

    SqlTable aliased(const QString& alias) const { return SqlTable(schema_->id, alias); }
    // "alias-or-name"."column"
    QString qualified(const QString& column) const;

    friend bool operator==(const SqlTable& a, const SqlTable& b) {
        return a.id() == b.id() && a.aliasOrName() == b.aliasOrName();
    }

private:
    const TableSchema* schema_;
    QString alias_;
};

size_t qHash(const SqlTable& table, size_t seed = 0);

// The seventeen table objects in creation order.
const std::array<SqlTable, kTableCount>& allTables();

// An SQL condition written by code, with every value bound.
struct SqlFilter {
    QString sql;
    SqlArguments arguments;
};

// Double-quotes an identifier, doubling any quote inside it (names read from a file are outside input).
QString quoted(const QString& identifier);

}  // namespace tarnwell
