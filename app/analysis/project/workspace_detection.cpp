/*
 * Decides whether a folder holds several projects, and which, from manifest paths, the texts of
 * root manifests and source counts per folder. detectWorkspaceProjects first picks one manifest
 * per folder, then tries the member globs the root manifests declare; when none selects a folder,
 * it falls back to rules on depth and folder names. Both routes end in buildWorkspaceProjects,
 * which drops nested folders and folders without source files. The small parsers return globs in
 * one common form, with a leading "!" for an exclusion, and workspaceMemberPatterns compiles them.
 * An empty result means the folder is not treated as a workspace.
 */
#include "app/analysis/project/workspace_detection.h"

#include "app/analysis/project/file_classification.h"
#include "app/core/errors.h"
#include "app/core/json.h"

#include <QSet>

#include <algorithm>

namespace tarnwell {

namespace {

// Manifest names that do not make their folder a project. Entries must be lower case, because
// names are lowered before the lookup.
const QSet<QString> kNonProjectManifestNames = {QStringLiteral("dockerfile"), QStringLiteral("docker-compose.yml"),
                                                QStringLiteral("docker-compose.yaml"), QStringLiteral("makefile"),
                                                QStringLiteral("tsconfig.json")};
// Looked up only in the fallback route, and only when the root has a manifest of its own.
const QSet<QString> kPlatformFolderNames = {QStringLiteral("android"), QStringLiteral("ios"),   QStringLiteral("macos"),
                                            QStringLiteral("linux"),   QStringLiteral("windows"), QStringLiteral("web")};
const QSet<QString> kVendorFolderNames = {
    QStringLiteral("vendor"),   QStringLiteral("vendored"), QStringLiteral("third_party"), QStringLiteral("third-party"),
    QStringLiteral("thirdparty"), QStringLiteral("external"), QStringLiteral("externals"), QStringLiteral("example"),
    QStringLiteral("examples"), QStringLiteral("sample"),   QStringLiteral("samples"),     QStringLiteral("demo"),
    QStringLiteral("demos"),    QStringLiteral("test"),     QStringLiteral("tests"),       QStringLiteral("testdata"),
    QStringLiteral("test_data"), QStringLiteral("fixtures"), QStringLiteral("__fixtures__")};

bool isNonProjectSegment(const QString& name) {
    const QString lower = name.toLower();
    return lower.startsWith(u'.') || isIgnoredFolderName(lower) || kVendorFolderNames.contains(lower);
}

// One such segment at any depth rules the folder out: "packages/app/example" fails because of its
// last part. Both routes apply this, so a declared glob cannot bring such a folder in.
bool hasNonProjectSegment(const QString& folder) {
    const QStringList segments = folder.split(u'/');
    return std::any_of(segments.begin(), segments.end(), isNonProjectSegment);
}

// Patterns from globToRegExp are anchored at both ends, so a match covers the whole text. A match
// that runs into its limit counts as no match.
bool matchesAny(const QList<QRegularExpression>& patterns, const QString& text) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const QRegularExpression& pattern) { return pattern.match(text).hasMatch(); });
}

// The added slash keeps "app2" from counting as inside "app". A folder is not inside itself.
bool isInside(const QString& path, const QString& folder) { return path.startsWith(folder + u'/'); }

QList<WorkspaceProject> buildWorkspaceProjects(QStringList candidates, const QHash<QString, QString>& manifestOf,
                                               const QList<std::pair<QString, qint64>>& sourceFilesPerFolder) {
    // Sorting puts an outer folder before the folders in it, so the outer one is kept first. Other
    // names can fall between, as in "a", "a-b", "a/b", so each folder is compared with all kept
    // ones and not just the last.
    candidates.sort();
    QStringList kept;
    for (const QString& folder : std::as_const(candidates)) {
        if (std::none_of(kept.begin(), kept.end(), [&](const QString& outer) { return isInside(folder, outer); }))
            kept << folder;
    }
    QList<WorkspaceProject> projects;
    for (const QString& folder : std::as_const(kept)) {
        // Kept folders never nest, so no source folder is added to two projects.
        qint64 sources = 0;
        for (const auto& [path, count] : sourceFilesPerFolder)
            if (path == folder || isInside(path, folder)) sources += count;
        if (sources > 0) projects.append({folder, manifestOf.value(folder), sources});
    }
    std::sort(projects.begin(), projects.end(), [](const WorkspaceProject& a, const WorkspaceProject& b) {
        return a.sourceFiles != b.sourceFiles ? a.sourceFiles > b.sourceFiles : a.path < b.path;
    });
    return projects;
}

QStringList quotedTexts(const QString& text) {
    static const QRegularExpression quoted(QStringLiteral("\"([^\"]*)\"|'([^']*)'"));
    QStringList texts;
    for (auto it = quoted.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        // A group that took no part starts at -1. Testing the start rather than the text lets an
        // empty pair of double quotes still count as group 1.
        texts << (match.capturedStart(1) >= 0 ? match.captured(1) : match.captured(2));
    }
    return texts;
}

}  // namespace

QString normalizeWorkspaceGlob(const QString& glob) {
    QString result = glob.trimmed().replace(u'\\', u'/');
    while (result.startsWith(QLatin1String("./"))) result.remove(0, 2);
    while (result.endsWith(u'/')) result.chop(1);
    if (result == QLatin1String(".")) return QString();
    return result;
}

QString globToRegExp(const QString& glob) {
    QStringList converted;
    for (const QString& segment : glob.split(u'/')) {
        if (segment == QLatin1String("**")) {
            converted << QStringLiteral(".*");
            continue;
        }
        QString part;
        // Only "*" is a wildcard; other characters are matched literally. Escaping also turns a
        // literal dot into "\.", so the replacement below finds nothing but "**" segments.
        for (const QChar c : segment)
            part += c == u'*' ? QStringLiteral("[^/]*") : QRegularExpression::escape(QString(c));
        converted << part;
    }
    QString pattern = converted.join(u'/');
    pattern.replace(QLatin1String("/.*"), QLatin1String("(/.*)?"));
    if (pattern.startsWith(QLatin1String(".*/"))) pattern = QStringLiteral("(.*/)?") + pattern.mid(3);
    return u'^' + pattern + u'$';
}

// Reads the block list below a key that starts its line and has at most a comment after the colon.
// No such line gives nullopt; a key without items gives an empty list, which still counts as
// declared.
std::optional<QStringList> yamlListUnderKey(const QString& text, const QString& key) {
    const QRegularExpression header(u'^' + QRegularExpression::escape(key) + QStringLiteral("\\s*:\\s*(#.*)?$"));
    static const QRegularExpression item(QStringLiteral("^\\s*-\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s#]+))"));
    const QStringList lines = QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n")).split(u'\n');
    qsizetype at = 0;
    while (at < lines.size() && !header.match(lines[at]).hasMatch()) ++at;
    if (at == lines.size()) return std::nullopt;
    QStringList list;
    for (++at; at < lines.size(); ++at) {
        const QString& line = lines[at];
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u'#')) continue;
        // A line at the left margin ends the list unless it starts with a dash, since YAML allows
        // items at the same indent as their key.
        if (!line.startsWith(u' ') && !line.startsWith(u'\t') && !line.startsWith(u'-')) break;
        const auto match = item.match(line);
        if (!match.hasMatch()) break;
        for (int group = 1; group <= 3; ++group) {
            // Just one of the three forms took part: double-quoted, single-quoted or bare. A bare
            // item ends at a space or "#", so "- libs # note" gives "libs".
            if (match.capturedStart(group) >= 0) {
                list << match.captured(group);
                break;
            }
        }
    }
    return list;
}

std::optional<QStringList> packageJsonWorkspaces(const QString& text) {
    OrderedJson json;
    try {
        json = parseJson(toUtf8(text), 64);
    } catch (const FormatException&) {
        // Broken JSON counts as no declaration, so the other root manifests can still supply
        // members.
        return std::nullopt;
    }
    if (!json.is_object()) return std::nullopt;
    const auto workspaces = json.find("workspaces");
    if (workspaces == json.end()) return std::nullopt;
    const OrderedJson* list = nullptr;
    // Two shapes are accepted: an array of globs, or an object whose "packages" is such an array.
    if (workspaces->is_array()) {
        list = &*workspaces;
    } else if (workspaces->is_object()) {
        const auto packages = workspaces->find("packages");
        if (packages != workspaces->end() && packages->is_array()) list = &*packages;
    }
    if (!list) return std::nullopt;
    QStringList globs;
    for (const auto& element : *list)
        if (element.is_string()) globs << fromUtf8(element.get<std::string>());
    return globs;
}

// Takes the text between the [workspace] line and the next line that opens a table, then reads two
// arrays from it. A section without either array gives an empty list, not nullopt.
std::optional<QStringList> cargoWorkspaceMembers(const QString& text) {
    static const QRegularExpression header(QStringLiteral("^\\s*\\[workspace\\]\\s*(#.*)?$"),
                                           QRegularExpression::MultilineOption);
    static const QRegularExpression nextTable(QStringLiteral("^\\s*\\["), QRegularExpression::MultilineOption);
    const auto found = header.match(text);
    if (!found.hasMatch()) return std::nullopt;
    qsizetype start = found.capturedEnd();
    const qsizetype lineEnd = text.indexOf(u'\n', start);
    // Continues on the line after the header, so the rest of the header line is not searched.
    start = lineEnd < 0 ? text.size() : lineEnd + 1;
    const auto next = nextTable.match(text, start);
    const QString section = text.mid(start, next.hasMatch() ? next.capturedStart() - start : -1);
    const auto arrayOf = [&section](const QString& key) {
        // The array may span lines and ends at the first "]". The key must open its line, so
        // "default-members" is not taken for "members".
        const QRegularExpression array(QStringLiteral("^\\s*") + key + QStringLiteral("\\s*=\\s*\\[([^\\]]*)\\]"),
                                       QRegularExpression::MultilineOption);
        const auto match = array.match(section);
        return match.hasMatch() ? quotedTexts(match.captured(1)) : QStringList();
    };
    QStringList globs = arrayOf(QStringLiteral("members"));
    // The "!" is the mark workspaceMemberPatterns reads as an exclusion.
    for (const QString& excluded : arrayOf(QStringLiteral("exclude"))) globs << u'!' + excluded;
    return globs;
}

QStringList goWorkUses(const QString& text) {
    static const QRegularExpression block(QStringLiteral("^\\s*use\\s*\\(([^)]*)\\)"), QRegularExpression::MultilineOption);
    // The path may not begin with "(", which leaves the block form to the other expression and
    // avoids reading it twice.
    static const QRegularExpression single(QStringLiteral("^\\s*use\\s+([^\\s(]+)"), QRegularExpression::MultilineOption);
    QStringList uses;
    for (auto it = block.globalMatch(text); it.hasNext();) {
        for (QString line : it.next().captured(1).split(QRegularExpression(QStringLiteral("\\r\\n|\\r|\\n")))) {
            // Comments are cut before trimming, so "./tools // local" gives "./tools" and a line
            // with only a comment gives nothing.
            const qsizetype comment = line.indexOf(QLatin1String("//"));
            if (comment >= 0) line.truncate(comment);
            line = line.trimmed();
            if (!line.isEmpty()) uses << line;
        }
    }
    for (auto it = single.globalMatch(text); it.hasNext();) uses << it.next().captured(1);
    return uses;
}

// Merges the declarations of all the root manifests given. Returns nullopt only when none declares
// members; a declaration without usable globs gives empty patterns instead.
std::optional<WorkspacePatterns> workspaceMemberPatterns(const RootManifestTexts& rootManifests) {
    std::optional<QStringList> declared;
    const auto add = [&declared](const std::optional<QStringList>& globs) {
        if (!globs) return;
        // Created even for an empty list, which keeps "declared but empty" apart from "not
        // declared".
        if (!declared) declared.emplace();
        *declared << *globs;
    };
    const auto text = [&rootManifests](const char* name) { return rootManifests.constFind(QString::fromLatin1(name)); };
    if (auto it = text("pubspec.yaml"); it != rootManifests.constEnd()) add(yamlListUnderKey(*it, QStringLiteral("workspace")));
    if (auto it = text("pnpm-workspace.yaml"); it != rootManifests.constEnd())
        add(yamlListUnderKey(*it, QStringLiteral("packages")));
    if (auto it = text("package.json"); it != rootManifests.constEnd()) add(packageJsonWorkspaces(*it));
    if (auto it = text("Cargo.toml"); it != rootManifests.constEnd()) add(cargoWorkspaceMembers(*it));
    if (auto it = text("go.work"); it != rootManifests.constEnd()) add(goWorkUses(*it));
    if (!declared) return std::nullopt;
    WorkspacePatterns patterns;
    for (QString glob : std::as_const(*declared)) {
        // The mark comes off before normalising, because it would hide a leading "./": "!./old/"
        // becomes the exclusion "old".
        const bool exclude = glob.startsWith(u'!');
        if (exclude) glob.remove(0, 1);
        glob = normalizeWorkspaceGlob(glob);
        if (glob.isEmpty()) continue;
        // A declared glob is outside text: a bounded match keeps thousands of pathological
        // globs from backtracking for minutes, and matching few folders is not worth compiling
        // each glob to machine code.
        QRegularExpression pattern(QStringLiteral("(*NO_JIT)(*LIMIT_MATCH=10000)") + globToRegExp(glob));
        if (!pattern.isValid()) continue;
        (exclude ? patterns.excludes : patterns.includes) << pattern;
    }
    return patterns;
}

QList<WorkspaceProject> detectWorkspaceProjects(const QStringList& manifests, const RootManifestTexts& rootManifests,
                                                const QList<std::pair<QString, qint64>>& sourceFilesPerFolder) {
    QStringList sorted = manifests;
    // The order decides which manifest stands for a folder with several: the first name in sort
    // order wins, and the check on manifestOf below ignores the rest.
    sorted.sort();
    QHash<QString, QString> manifestOf;
    QStringList folders;
    for (const QString& path : std::as_const(sorted)) {
        const qsizetype slash = path.lastIndexOf(u'/');
        const QString name = path.mid(slash + 1);
        if (!isManifestName(name) || kNonProjectManifestNames.contains(name.toLower())) continue;
        const QString folder = slash < 0 ? QString() : path.left(slash);
        if (manifestOf.contains(folder)) continue;
        manifestOf.insert(folder, name);
        folders << folder;
    }
    // The root is remembered only as this flag and leaves the folder list, so it never appears
    // among the returned projects.
    const bool rootHasManifest = manifestOf.contains(QString());
    folders.removeAll(QString());

    if (const auto patterns = workspaceMemberPatterns(rootManifests)) {
        QStringList candidates;
        for (const QString& folder : std::as_const(folders)) {
            // An exclusion wins wherever it was declared, as the order of globs is not kept
            // between the two lists.
            if (matchesAny(patterns->includes, folder) && !matchesAny(patterns->excludes, folder) &&
                !hasNonProjectSegment(folder))
                candidates << folder;
        }
        if (!candidates.isEmpty()) {
            const auto projects = buildWorkspaceProjects(candidates, manifestOf, sourceFilesPerFolder);
            // Once declared globs have selected a folder, the fallback is not tried, even if fewer
            // than two projects remain after pruning.
            return projects.size() >= 2 ? projects : QList<WorkspaceProject>();
        }
    }
    QStringList candidates;
    for (const QString& folder : std::as_const(folders)) {
        // Allows up to three levels: "a/b/c" has two slashes and passes, "a/b/c/d" has three and
        // does not.
        if (folder.count(u'/') > 2 || hasNonProjectSegment(folder)) continue;
        // With a manifest at the root, a folder such as "android" is taken as part of the root
        // project; without one it may stand as a project itself.
        if (rootHasManifest && kPlatformFolderNames.contains(folder.mid(folder.lastIndexOf(u'/') + 1).toLower())) continue;
        candidates << folder;
    }
    const auto projects = buildWorkspaceProjects(candidates, manifestOf, sourceFilesPerFolder);
    // The root's own manifest counts as one of the two projects needed, so a single nested project
    // is enough beside it, and the list then has one entry.
    return projects.size() + (rootHasManifest ? 1 : 0) >= 2 ? projects : QList<WorkspaceProject>();
}

}  // namespace tarnwell
