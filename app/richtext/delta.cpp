/*
 * Builds a document as an ordered list of insert operations and writes that list as JSON.
 */
#include "app/richtext/delta.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace tarnwell {

void Delta::insert(const QString& text, const QJsonObject& attributes) {
    if (text.isEmpty()) return;
    // Inserting "ab" and then "c" with equal attributes leaves one operation, "abc". An embed in
    // between keeps them apart, and the isText test must come first because std::get would throw
    // on an embed.
    if (!m_ops.isEmpty() && m_ops.last().isText() && m_ops.last().attributes == attributes) {
        std::get<QString>(m_ops.last().insert) += text;
        return;
    }
    m_ops.append(DeltaOp{text, attributes});
}

void Delta::insertEmbed(const QJsonObject& embed, const QJsonObject& attributes) {
    m_ops.append(DeltaOp{embed, attributes});
}

QString Delta::toJson() const {
    QJsonArray list;
    for (const DeltaOp& op : m_ops) {
        QJsonObject entry;
        if (op.isText())
            entry.insert(QStringLiteral("insert"), op.text());
        else
            entry.insert(QStringLiteral("insert"), std::get<QJsonObject>(op.insert));
        // The key is left out when there are no attributes.
        if (!op.attributes.isEmpty()) entry.insert(QStringLiteral("attributes"), op.attributes);
        list.append(entry);
    }
    return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

Delta emptyDocumentDelta() {
    Delta delta;
    delta.insert(QStringLiteral("\n"));
    return delta;
}

}  // namespace tarnwell
