#pragma once
// The document of one edit of a note, a detail or a message, with the JSON of its delta as it was
// loaded, so that the holder can tell whether anything changed.

#include "app/richtext/delta.h"

#include <QString>
#include <QTextDocument>

#include <memory>
#include <optional>

namespace tarnwell {

class RichTextDraft {
public:
    explicit RichTextDraft(const std::optional<QString>& noteHtml = std::nullopt);

    QTextDocument* document() const { return m_document.get(); }
    Delta delta() const;
    QString html() const;
    const QString& initialJson() const { return m_initialJson; }
    bool hasChanges() const;

private:
    std::unique_ptr<QTextDocument> m_document;
    QString m_initialJson;
};

}  // namespace tarnwell
