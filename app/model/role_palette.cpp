/*
 * Builds one fixed table of role names with their styles, icons and tags, and answers look-ups by
 * walking that table from its start.
 */
#include "app/model/role_palette.h"

namespace tarnwell {

namespace {

// The role's name doubles as its only tag; a null icon gives an empty icon list, not a list
// holding an empty name.
std::pair<QString, RoleStyle> role(const char* name, const char* fill, NodeShape shape, DashPattern dash, bool bold,
                                   bool italic, const char* icon) {
    NodeStyle style;
    style.shape = shape;
    style.backgroundColor = QString::fromLatin1(fill);
    style.borderDash = dash;
    style.bold = bold;
    style.italic = italic;
    const QString roleName = QString::fromLatin1(name);
    return {roleName, RoleStyle{style, icon ? QStringList{QString::fromLatin1(icon)} : QStringList{}, {roleName}}};
}

}  // namespace

const QList<std::pair<QString, RoleStyle>>& rolePalette() {
    using enum NodeShape;
    using enum DashPattern;
    // Built on the first call and then shared, so the returned reference stays valid for later
    // callers.
    static const QList<std::pair<QString, RoleStyle>> palette{
        role("entrypoint", "#2E7D32", hexagon, solid, true, false, "flag"),
        role("service", "#1976D2", roundRect, solid, false, false, nullptr),
        role("data", "#8E44AD", roundRect, solid, false, false, nullptr),
        role("ui", "#C2185B", roundRect, solid, false, false, nullptr),
        role("config", "#6D6D6D", roundRect, dashed, false, false, nullptr),
        role("test", "#00796B", roundRect, dashed, false, false, "checkmark"),
        role("external", "#A8550A", roundRect, dotted, false, true, "link"),
        role("docs", "#5D6D7E", roundRect, solid, false, true, "bookmark"),
        role("feature", "#C62828", bubble, solid, true, false, "star"),
        role("entity", "#5E6BC4", roundRect, solid, false, false, nullptr),
    };
    return palette;
}

// " Service " becomes "service" and matches; a blank text matches nothing. The caller gets its own
// copy, so changing it leaves the palette as it was.
std::optional<RoleStyle> roleStyleFor(const QString& role) {
    const QString key = role.trimmed().toLower();
    for (const auto& [name, style] : rolePalette())
        if (name == key) return style;
    return std::nullopt;
}

}  // namespace tarnwell
