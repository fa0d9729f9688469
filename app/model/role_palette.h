#pragma once
// The look of each role a code analysis gives a node: a style, icons and tags.

#include "app/model/node_style.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace tarnwell {

struct RoleStyle {
    NodeStyle style;
    QStringList icons;
    QStringList tags;
};

// The ten roles in their fixed order.
const QList<std::pair<QString, RoleStyle>>& rolePalette();
// The role named by the text, trimmed and lower-cased; none for any other name.
std::optional<RoleStyle> roleStyleFor(const QString& role);

}  // namespace tarnwell
