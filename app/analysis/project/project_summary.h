#pragma once
// What one counting walk of a project found: files, lines, languages, manifests, the top level and
// what was skipped, within fixed limits of files and time.

#include "app/core/cancel_token.h"
#include "app/core/json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <utility>

namespace tarnwell {

class Clock;
class ProjectSandbox;

struct LanguageCount {
    QString name;
    qint64 files = 0;
    qint64 lines = 0;

    bool operator==(const LanguageCount&) const = default;
};

struct TopLevelEntry {
    QString path;
    bool isFolder = false;
    qint64 files = 0;
    QStringList children;

    bool operator==(const TopLevelEntry&) const = default;
};

struct ProjectSummary {
    qint64 files = 0;
    qint64 lines = 0;
    qint64 sourceFiles = 0;
    // Lines descending, then name.
    QList<LanguageCount> languages;
    QStringList manifests;
    QList<TopLevelEntry> topLevel;
    std::map<QString, qint64> skipped;
    bool truncated = false;
    // Folder ("" for the top level) to the source files directly in it, in the order the walk met them.
    QList<std::pair<QString, qint64>> sourceFilesPerFolder;

    OrderedJson toJson() const;
};

// The lines of a text split at LF, CR LF or CR; a final line break adds no empty line.
QList<QStringView> splitTextLines(const QString& text);

// Stops at cancel, at the counted-file limit or at the time limit (by the clock), marking the
// summary truncated; raises the sandbox's budget for a large project.
QCoro::Task<ProjectSummary> summarize(std::shared_ptr<ProjectSandbox> sandbox, CancelToken cancel,
                                             std::shared_ptr<const Clock> clock);

}  // namespace tarnwell
