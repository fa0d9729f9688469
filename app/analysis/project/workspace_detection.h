#pragma once
// Whether a chosen folder holds several projects: declared workspaces of five root manifest formats,
// else sub-folders with their own build manifests.

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace tarnwell {

struct WorkspaceProject {
    QString path;
    QString manifest;
    qint64 sourceFiles = 0;

    bool operator==(const WorkspaceProject&) const = default;
};

struct WorkspacePatterns {
    QList<QRegularExpression> includes;
    QList<QRegularExpression> excludes;
};

// Root manifest file name to its text.
using RootManifestTexts = QHash<QString, QString>;

// Best first; empty when the folder is one project.
QList<WorkspaceProject> detectWorkspaceProjects(const QStringList& manifests, const RootManifestTexts& rootManifests,
                                                const QList<std::pair<QString, qint64>>& sourceFilesPerFolder);

std::optional<WorkspacePatterns> workspaceMemberPatterns(const RootManifestTexts& rootManifests);
QString normalizeWorkspaceGlob(const QString& glob);
// The pattern text, anchored, for a whole relative folder path.
QString globToRegExp(const QString& glob);

std::optional<QStringList> yamlListUnderKey(const QString& text, const QString& key);
std::optional<QStringList> packageJsonWorkspaces(const QString& text);
std::optional<QStringList> cargoWorkspaceMembers(const QString& text);
QStringList goWorkUses(const QString& text);

}  // namespace tarnwell
