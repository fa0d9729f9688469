#pragma once
// The ready-made maps a new user can start from, and the builder that turns a node tree into a
// whole new map (a blank new map is a one-node tree).

#include "app/core/clock.h"
#include "app/model/map_document.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace tarnwell {

struct TemplateNode {
    QString title;
    std::optional<QString> note;
    QList<TemplateNode> children;
};

struct MapTemplate {
    QString id;
    QString title;
    QString subtitle;
    // The Material icon's name.
    QString iconName;
    // A fresh document, with new ids and time, on every call.
    std::function<MapDocument(const Clock&)> build;
};

// "study", "tour", "reading", "decision", in that order.
const QList<MapTemplate>& mapTemplates();

// One sheet titled like the document; nodes depth-first, each before its children, with fresh
// version 4 ids (map, sheet, root drawn first in that order) and one reading of the clock.
MapDocument buildTemplateDocument(const QString& title, const TemplateNode& tree, const Clock& clock);

// The blank map of the New map button: one root node carrying the name.
MapDocument newMapDocument(const QString& name, const Clock& clock);

}  // namespace tarnwell
