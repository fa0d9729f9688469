/*
 * Counts one project in a single walk and turns the counts into an ordered, serialisable summary.
 * summarize pulls items from the sandbox's walk and passes each file's text to the tally, or the
 * reason when a path was skipped or could not be read. The tally keeps hashes and maps while the
 * walk runs; finish sorts them into the summary's lists and must come last, because it moves the
 * summary out. The summary keeps all languages, manifests and top-level entries, and only toJson
 * cuts those lists for display. Children of a top-level folder are already cut in finish.
 */
#include "app/analysis/project/project_summary.h"

#include "app/analysis/project/file_classification.h"
#include "app/analysis/project/project_sandbox.h"
#include "app/core/clock.h"

#include <QHash>

#include <algorithm>
#include <set>

namespace tarnwell {

namespace {

constexpr qsizetype kLanguagesShown = 15;
constexpr qsizetype kManifestsShown = 40;
constexpr qsizetype kTopLevelShown = 40;
constexpr qsizetype kChildrenKept = 15;

struct FolderTally {
    qint64 files = 0;
    std::set<QString> children;
};

// Running counts of one walk; ordered results are built once at the end.
struct Tally {
    // Totals, skip counts, manifests and source folders grow here during the walk; languages and
    // topLevel stay empty until finish.
    ProjectSummary summary;
    QHash<QString, LanguageCount> languages;
    // Keys end in a slash, and the map's order becomes the order of folders in topLevel.
    std::map<QString, FolderTally> folders;
    QStringList topFiles;
    // Position of each folder in summary.sourceFilesPerFolder. Positions stay valid because that
    // list is only appended to, so it keeps walk order while lookups stay fast.
    QHash<QString, qsizetype> sourceFolderIndex;

    void skip(const QString& reason) { ++summary.skipped[reason]; }

    void count(const QString& path, const QString& text) {
        // An empty text still counts as a file, with 0 lines.
        const qint64 lines = splitTextLines(text).size();
        // Without a slash this is -1, so mid(0) below takes the whole path as the name.
        const qsizetype slash = path.lastIndexOf(u'/');
        const QString baseName = path.mid(slash + 1);
        summary.files += 1;
        summary.lines += lines;
        const LanguageRow row = languageOfFileName(baseName);
        LanguageCount& language = languages[row.language];
        language.name = row.language;
        language.files += 1;
        language.lines += lines;
        if (row.isSource) {
            summary.sourceFiles += 1;
            const QString folder = slash < 0 ? QString() : path.left(slash);
            const auto known = sourceFolderIndex.constFind(folder);
            if (known == sourceFolderIndex.constEnd()) {
                // The size is read before the append, so it is the index the new entry is about to
                // get.
                sourceFolderIndex.insert(folder, summary.sourceFilesPerFolder.size());
                summary.sourceFilesPerFolder.append({folder, 1});
            } else {
                summary.sourceFilesPerFolder[*known].second += 1;
            }
        }
        if (isManifestName(baseName)) summary.manifests << path;
        const QStringList segments = path.split(u'/');
        if (segments.size() == 1) {
            topFiles << path;
            return;
        }
        // "src/ui/main.cpp" counts under "src/" with the child "ui/", while "src/main.cpp" adds
        // the child "main.cpp". The set keeps one "ui/" however many files lie below it.
        FolderTally& folder = folders[segments[0] + u'/'];
        folder.files += 1;
        folder.children.insert(segments.size() >= 3 ? segments[1] + u'/' : segments[1]);
    }

    ProjectSummary finish() {
        summary.manifests.sort();
        for (const LanguageCount& language : std::as_const(languages)) summary.languages << language;
        std::sort(summary.languages.begin(), summary.languages.end(), [](const LanguageCount& a, const LanguageCount& b) {
            // Names are unique, so the tie-break gives a fixed order; without it, languages with
            // equal lines would follow the hash's order.
            return a.lines != b.lines ? a.lines > b.lines : a.name < b.name;
        });
        for (const auto& [path, folder] : folders) {
            QStringList children;
            for (const QString& child : folder.children) {
                // The set is sorted, so the first names in sort order are kept, not the first ones
                // met.
                if (children.size() == kChildrenKept) break;
                children << child;
            }
            summary.topLevel.append({path, true, folder.files, children});
        }
        topFiles.sort();
        // Files follow the folders, so the display limit in toJson drops top-level files first.
        for (const QString& file : std::as_const(topFiles)) summary.topLevel.append({file, false, 0, {}});
        return std::move(summary);
    }
};

}  // namespace

// Returns views into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b";
// "a\n\nb" keeps the empty line in the middle.
QList<QStringView> splitTextLines(const QString& text) {
    QList<QStringView> lines;
    const QStringView all(text);
    qsizetype start = 0;
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QChar c = all[i];
        if (c != u'\n' && c != u'\r') continue;
        lines.append(all.sliced(start, i - start));
        if (c == u'\r' && i + 1 < all.size() && all[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    // Only a last line without a break is left over here; after a final break start equals the
    // size and nothing is added.
    if (start < all.size()) lines.append(all.sliced(start));
    return lines;
}

OrderedJson ProjectSummary::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["files"] = files;
    json["lines"] = lines;
    json["source_files"] = sourceFiles;
    OrderedJson languageList = OrderedJson::array();
    for (const LanguageCount& language : languages.mid(0, kLanguagesShown))
        languageList.push_back({{"name", toUtf8(language.name)}, {"files", language.files}, {"lines", language.lines}});
    json["languages"] = std::move(languageList);
    OrderedJson manifestList = OrderedJson::array();
    for (const QString& manifest : manifests.mid(0, kManifestsShown)) manifestList.push_back(toUtf8(manifest));
    json["manifest_files"] = std::move(manifestList);
    OrderedJson top = OrderedJson::array();
    for (const TopLevelEntry& entry : topLevel.mid(0, kTopLevelShown)) {
        OrderedJson item{{"path", toUtf8(entry.path)}};
        // Plain files get only a path; the file count and children are written for folders alone.
        if (entry.isFolder) {
            item["files"] = entry.files;
            if (!entry.children.isEmpty()) {
                OrderedJson children = OrderedJson::array();
                for (const QString& child : entry.children) children.push_back(toUtf8(child));
                item["children"] = std::move(children);
            }
        }
        top.push_back(std::move(item));
    }
    json["top_level"] = std::move(top);
    OrderedJson skippedMap = OrderedJson::object();
    for (const auto& [reason, count] : skipped) skippedMap[toUtf8(reason)] = count;
    json["skipped"] = std::move(skippedMap);
    json["truncated"] = truncated;
    return json;
}

QCoro::Task<ProjectSummary> summarize(std::shared_ptr<ProjectSandbox> sandbox, CancelToken cancel,
                                             std::shared_ptr<const Clock> clock) {
    const SandboxPolicy& policy = sandboxPolicy();
    const auto started = clock->now();
    Tally tally;
    {
        auto items = sandbox->walk();
        for (auto it = co_await items.begin(); it != items.end(); co_await ++it) {
            // Checked before each item is read, so a read under way is not cut short. Skipped
            // paths do not use up the file limit. A project with exactly the limit of files is not
            // marked truncated, because no further item arrives to be checked.
            if (cancel.isCanceled() || tally.summary.files >= policy.maxCountedFiles ||
                clock->now() - started >= policy.countTimeLimit) {
                tally.summary.truncated = true;
                break;
            }
            const WalkItem item = *it;
            if (!item.isFile()) {
                tally.skip(*item.reason);
                continue;
            }
            const TextForSearch read = co_await sandbox->readTextForSearch(item.relativePath);
            if (read.text)
                tally.count(item.relativePath, *read.text);
            else
                tally.skip(read.reason.value_or(QStringLiteral("unreadable")));
        }
    }
    // Uses the source files counted so far, also after a cancelled or truncated walk.
    sandbox->raiseBudgetForLargeProject(tally.summary.sourceFiles);
    co_return tally.finish();
}

}  // namespace tarnwell
