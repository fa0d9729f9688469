#pragma once
// The rich-text editor's document as a delta: insert operations of text (or an embed) with flat
// attribute maps. Adjacent text inserts with equal attributes are merged as they are added, so two
// deltas of the same document give the same JSON text.

#include <QJsonObject>
#include <QList>
#include <QString>

#include <variant>

namespace tarnwell {

inline constexpr QLatin1StringView kHighlightColour{"#FFF176"};

struct DeltaOp {
    std::variant<QString, QJsonObject> insert;  // text, or an embed such as {"image": ...}
    QJsonObject attributes;                      // empty when the operation has none

    bool isText() const { return std::holds_alternative<QString>(insert); }
    const QString& text() const { return std::get<QString>(insert); }
    bool operator==(const DeltaOp&) const = default;
};

class Delta {
public:
    // Empty text adds nothing; an empty attribute map means none.
    void insert(const QString& text, const QJsonObject& attributes = {});
    void insertEmbed(const QJsonObject& embed, const QJsonObject& attributes = {});

    const QList<DeltaOp>& ops() const { return m_ops; }
    bool isEmpty() const { return m_ops.isEmpty(); }
    bool operator==(const Delta&) const = default;

    // A list of objects with "insert" and, where present, "attributes"; compact, keys sorted.
    QString toJson() const;

private:
    QList<DeltaOp> m_ops;
};

// The document with nothing in it: a single newline.
Delta emptyDocumentDelta();

}  // namespace tarnwell
