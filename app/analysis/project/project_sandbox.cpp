/*
 * Turns requested paths into real places under one root and lists, walks and reads what may be
 * seen there. A path is first normalised and judged as text, then resolved on disk, and
 * placeRefusal judges the real place, so a link cannot lead out of the root. Direct calls such as
 * resolve and listFolder throw SandboxViolation, while readTextForSearch, inspectLink and walk
 * turn refusals met on the way into skip reasons. walk builds on listFolder, which asks
 * inspectLink about each link. The methods share the root and file system fixed by open; only the
 * read budget and its counter change afterwards.
 */
#include "app/analysis/project/project_sandbox.h"

#include "app/analysis/project/file_classification.h"
#include "app/llm/agent/tool_argument_text.h"
#include "app/llm/agent/agent_tools.h"

#include <QRegularExpression>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <vector>

namespace tarnwell {

namespace {

const QString kRelativeHint =
    QStringLiteral("Use a path relative to the project folder, such as \"src/main.dart\", without \"..\".");


// The message quotes the path as it was asked for, and the hint tells the reader where to look
// instead.
SandboxViolation deniedViolation(const QString& path) {
    return SandboxViolation(SandboxRefusal::deniedPath,
                            quotedArgument(path) + QStringLiteral(" is generated or tooling content and is not part of the analysis."),
                            QStringLiteral("Look at the project's own source folders instead."));
}

SandboxViolation missingViolation(const QString& path) {
    return SandboxViolation(SandboxRefusal::missing,
                            QStringLiteral("There is no ") + quotedArgument(path) + QStringLiteral(" in the project folder."),
                            QStringLiteral("List the parent folder with code_list_directory first."));
}

// Folder segments name generated or tooling content; a last segment only does when it is a folder,
// so a file called "build" stays readable.
bool hasIgnoredFolder(const QStringList& segments, bool lastIsFolder) {
    for (qsizetype i = 0; i < segments.size(); ++i) {
        // For "src/build" the last segment is tested only with lastIsFolder true, while in
        // "build/a.txt" the segment "build" is tested either way.
        const bool last = i == segments.size() - 1;
        if ((!last || lastIsFolder) && isIgnoredFolderName(segments[i])) return true;
    }
    return false;
}

// The path inside the root, compared by segments; none outside it.
std::optional<QString> relativeToRoot(const QString& root, const QString& realPath) {
    if (realPath == root) return QString();
    // The closing slash keeps siblings out: with root "/work/app", the path "/work/app2/x" does
    // not start with "/work/app/". A root that already ends in a slash, such as "/", gets no
    // second one, as "//" would match none of its children.
    const QString prefix = root.endsWith(u'/') ? root : root + u'/';
    if (!realPath.startsWith(prefix)) return std::nullopt;
    return realPath.mid(prefix.size());
}

// Why the real place of a requested path may not be read: outside the project, in a generated or
// tooling folder, or gone. Pure, so that a listing hop can ask it before reading the folder.
std::optional<SandboxViolation> placeRefusal(const QString& root, const QString& relative, const QStringList& segments,
                                             const QString& real, FsKind kind) {
    // The order decides which refusal is named: a place outside the root is reported as such
    // before anything is said about whether it exists. The text quotes the requested path, so the
    // real target of a link is not revealed.
    const auto inside = relativeToRoot(root, real);
    if (!inside) {
        return SandboxViolation(SandboxRefusal::outsideRoot,
                                QStringLiteral("The path ") + quotedArgument(relative) +
                                    QStringLiteral(" points outside the project folder."),
                                kRelativeHint);
    }
    // Only the part below the root is judged, so a root folder may itself bear an ignored name.
    const QStringList realSegments = inside->split(u'/', Qt::SkipEmptyParts);
    if (hasIgnoredFolder(realSegments, false)) return deniedViolation(relative);
    if (kind == FsKind::missing) return missingViolation(relative);
    const bool folder = kind == FsKind::directory;
    // Both names count for a folder: a link with an ignored name is denied wherever it points, and
    // so is a plainly named link to an ignored folder. Without segments the root itself was asked
    // for, and it is not denied here.
    if (!segments.isEmpty() && folder && (isIgnoredFolderName(segments.last()) || hasIgnoredFolder(realSegments, true)))
        return deniedViolation(relative);
    return std::nullopt;
}

// The requested path is classified first, then the real one, so a harmless link name does not hide
// the class of the file it points to.
std::optional<QString> readingClassOf(const QString& relativePath, const QString& realPath) {
    if (auto reason = classifyForReading(relativePath)) return reason;
    return classifyForReading(realPath);
}

QString joinPath(const QString& folder, const QString& name) {
    // An empty folder stands for the project root. Its children must stay bare names such as
    // "src", because normalizeProjectPath refuses "/src" when the path is handed back.
    if (folder.isEmpty()) return name;
    if (folder.endsWith(u'/')) return folder + name;
    return folder + u'/' + name;
}

// The reading class of a listed file by its path in the project, then by its real place. Both
// end in the same name, so the real place can only differ by its folder, which only the
// ".docker/config.json" rule reads.
std::optional<QString> fileEntryClassOf(const QString& child, const QString& realFolder, const QString& name) {
    if (auto reason = classifyForReading(child)) return reason;
    // The name test spares all other files a second classification.
    if (name.compare(QLatin1String("config.json"), Qt::CaseInsensitive) != 0) return std::nullopt;
    return classifyForReading(joinPath(realFolder, name));
}

}  // namespace

const SandboxPolicy& sandboxPolicy() {
    // Built at the first call and shared from then on; the initial readBudget_ of each sandbox is
    // taken from it.
    static const SandboxPolicy policy;
    return policy;
}

QString sandboxRefusalName(SandboxRefusal kind) {
    switch (kind) {
        case SandboxRefusal::outsideRoot: return QStringLiteral("outsideRoot");
        case SandboxRefusal::deniedPath: return QStringLiteral("deniedPath");
        case SandboxRefusal::secret: return QStringLiteral("secret");
        case SandboxRefusal::binary: return QStringLiteral("binary");
        case SandboxRefusal::tooLarge: return QStringLiteral("tooLarge");
        case SandboxRefusal::budgetExhausted: return QStringLiteral("budgetExhausted");
        case SandboxRefusal::missing: return QStringLiteral("missing");
        case SandboxRefusal::wrongKind: break;
    }
    // wrongKind shares this return with any value outside the enumerators, so the name is never
    // empty.
    return QStringLiteral("wrongKind");
}

SandboxViolation::SandboxViolation(SandboxRefusal kind, const QString& message, std::optional<QString> hint)
    : Error(message), kind_(kind), hint_(std::move(hint)) {}

QString SandboxViolation::text() const {
    return QStringLiteral("SandboxViolation(") + sandboxRefusalName(kind_) + QStringLiteral("): ") + message();
}

QString normalizeProjectPath(const QString& path) {
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    // Backslashes become slashes before the tests below, so "\tmp" is refused just as "/tmp" is.
    const QString cleaned = path.trimmed().replace(u'\\', u'/');
    if (cleaned.contains(QChar(u'\0')))
        throw SandboxViolation(SandboxRefusal::missing, QStringLiteral("That is not a valid path."), kRelativeHint);
    // "~" is refused alone or before a slash, so a file called "~notes" passes. The drive pattern
    // needs no slash after the colon, which means "C:notes" is refused as well as "C:/notes".
    if (cleaned.startsWith(u'/') || cleaned == QLatin1String("~") || cleaned.startsWith(QLatin1String("~/")) ||
        drive.match(cleaned).hasMatch()) {
        throw SandboxViolation(SandboxRefusal::outsideRoot,
                               QStringLiteral("Paths are relative to the project folder; ") + quotedArgument(path) +
                                   QStringLiteral(" is not."),
                               kRelativeHint);
    }
    QStringList kept;
    for (const QString& segment : cleaned.split(u'/', Qt::SkipEmptyParts)) {
        if (segment == QLatin1String(".")) continue;
        // A parent segment is refused rather than folded away, even in "src/../lib", which would
        // stay inside the project.
        if (segment == QLatin1String("..")) {
            throw SandboxViolation(SandboxRefusal::outsideRoot,
                                   QStringLiteral("The path ") + quotedArgument(path) + QStringLiteral(" leaves the project folder."),
                                   kRelativeHint);
        }
        kept << segment;
    }
    // "./src//main.dart" becomes "src/main.dart"; an empty path or "." becomes the empty string,
    // which stands for the project root.
    return kept.join(u'/');
}

bool isBinaryContent(const QByteArray& bytes) {
    // The minimum keeps first() within the size of a short array; empty content counts as text.
    return QByteArrayView(bytes).first(std::min<qsizetype>(bytes.size(), 8'192)).contains('\0');
}

// Only the two refusals about place keep a reason of their own. The rest fall back to the caller's
// word, which is how inspectLink reports a missing target as "broken_link".
QString skipReasonOf(const SandboxViolation& violation, const QString& otherwise) {
    if (violation.kind() == SandboxRefusal::outsideRoot) return QStringLiteral("outside_root");
    if (violation.kind() == SandboxRefusal::deniedPath) return QStringLiteral("denied");
    return otherwise;
}

QCoro::Task<std::shared_ptr<ProjectSandbox>> ProjectSandbox::open(QString rootPath,
                                                                  std::shared_ptr<ProjectFileSystem> fileSystem) {
    QString real;
    bool resolved = true;
    try {
        // The real path becomes the root. Later checks compare real paths with it, and if the
        // project were opened through a link, an unresolved root would make every file look
        // outside.
        real = co_await fileSystem->resolve(rootPath);
    } catch (const FileSystemException&) {
        resolved = false;
    }
    if (!resolved)
        throw SandboxViolation(SandboxRefusal::missing, QStringLiteral("The project folder cannot be read."));
    const FsKind kind = co_await fileSystem->typeOf(real);
    if (kind != FsKind::directory)
        throw SandboxViolation(SandboxRefusal::wrongKind, QStringLiteral("The project path is not a folder."));
    // The constructor is private, so make_shared cannot call it; this member function can.
    co_return std::shared_ptr<ProjectSandbox>(new ProjectSandbox(real, std::move(fileSystem)));
}

QString ProjectSandbox::absoluteOf(const QStringList& segments) const {
    return segments.isEmpty() ? root_ : joinPath(root_, segments.join(u'/'));
}

ProjectSandbox::RequestedPath ProjectSandbox::requestedPath(const QString& path) const {
    RequestedPath requested;
    // Everything after this works on the normalised form, so a refusal for ".\build\x" quotes
    // "build/x".
    requested.relative = normalizeProjectPath(path);
    requested.segments = requested.relative.split(u'/', Qt::SkipEmptyParts);
    // Asked before the file system: such a path is refused whether it exists or not.
    if (hasIgnoredFolder(requested.segments, false)) throw deniedViolation(requested.relative);
    requested.absolute = absoluteOf(requested.segments);
    return requested;
}

QCoro::Task<ResolvedProjectPath> ProjectSandbox::resolve(QString path) const {
    const RequestedPath requested = requestedPath(path);
    std::optional<std::pair<QString, FsKind>> place;
    try {
        // A file system error here is reported as a missing path, the same answer as for a place
        // whose kind is missing.
        place = co_await fileSystem_->resolveWithKind(requested.absolute);
    } catch (const FileSystemException&) {
        place.reset();
    }
    if (!place) throw missingViolation(requested.relative);
    const auto& [real, kind] = *place;
    if (auto refusal = placeRefusal(root_, requested.relative, requested.segments, real, kind)) throw *refusal;
    // The relative path stays as requested while realPath may be the target of a link, so the two
    // can end in different names.
    co_return ResolvedProjectPath{requested.relative, real, kind};
}

QCoro::Task<std::optional<QString>> ProjectSandbox::readRefusal(ResolvedProjectPath resolved, qint64 limit) const {
    // The classification comes first because it needs only the paths; a file refused by it is not
    // measured on disk.
    if (auto reason = readingClassOf(resolved.relativePath, resolved.realPath)) co_return reason;
    std::optional<qint64> size;
    try {
        size = co_await fileSystem_->length(resolved.realPath);
    } catch (const FileSystemException&) {
        size.reset();
    }
    if (!size) co_return QStringLiteral("unreadable");
    // A file of exactly the limit is accepted.
    if (*size > limit) co_return QStringLiteral("too_large");
    co_return std::nullopt;
}

QCoro::Task<TextForSearch> ProjectSandbox::readTextForSearch(QString path) const {
    const qint64 limit = sandboxPolicy().maxSearchFileBytes;
    try {
        const ResolvedProjectPath resolved = co_await resolve(path);
        // A folder is not an error for a search; it is passed over as "unreadable".
        if (resolved.kind != FsKind::file) co_return TextForSearch{QStringLiteral("unreadable"), std::nullopt};
        const std::optional<QString> refusal = co_await readRefusal(resolved, limit);
        if (refusal) co_return TextForSearch{refusal, std::nullopt};
        const QByteArray bytes = co_await fileSystem_->readBytes(resolved.realPath, limit);
        // Grown since its size was asked.
        if (bytes.size() > limit) co_return TextForSearch{QStringLiteral("too_large"), std::nullopt};
        // Tested on the raw bytes, before decoding. Text returned from here is not counted in
        // bytesRead_, since only chargeRead adds to it.
        if (isBinaryContent(bytes)) co_return TextForSearch{QStringLiteral("binary"), std::nullopt};
        co_return TextForSearch{std::nullopt, QString::fromUtf8(bytes)};
    } catch (const SandboxViolation& violation) {
        co_return TextForSearch{skipReasonOf(violation), std::nullopt};
    } catch (const FileSystemException&) {
        co_return TextForSearch{QStringLiteral("unreadable"), std::nullopt};
    }
}

QCoro::Task<FolderListing> ProjectSandbox::listFolder(QString path) const {
    const RequestedPath requested = requestedPath(path);
    // The folder is read in the same hop as its real path is found, and only when the checks that
    // resolving applies accept that place; they are asked again below to name the refusal.
    ListingCheck mayList = [root = root_, requested](const QString& real, FsKind kind) {
        // The lambda owns copies of the root and the request, so it depends neither on this
        // sandbox nor on the local variables when the file system calls it.
        return kind == FsKind::directory && !placeRefusal(root, requested.relative, requested.segments, real, kind);
    };
    std::optional<ResolvedFolder> folder;
    try {
        folder = co_await fileSystem_->resolveAndList(requested.absolute, std::move(mayList));
    } catch (const FileSystemException&) {
        folder.reset();
    }
    const QString& relative = requested.relative;
    if (!folder) throw missingViolation(relative);
    if (auto refusal = placeRefusal(root_, relative, requested.segments, folder->realPath, folder->kind)) throw *refusal;
    if (folder->kind != FsKind::directory) {
        throw SandboxViolation(SandboxRefusal::wrongKind, quotedArgument(relative) + QStringLiteral(" is a file, not a folder."),
                               QStringLiteral("Use code_read_file for a file."));
    }
    // Place and kind have passed by now, so absent entries mean that the folder itself could not
    // be read.
    if (!folder->entries) {
        throw SandboxViolation(SandboxRefusal::missing,
                               QStringLiteral("The folder ") + quotedArgument(relative) + QStringLiteral(" cannot be read."));
    }
    // Each entry's lower-case name is made once, not at every comparison of the sort.
    struct SortedEntry {
        QString key;
        FolderEntry entry;
    };
    std::vector<SortedEntry> entries;
    entries.reserve(size_t(folder->entries->size()));
    FolderListing listing;
    for (const DirectoryEntry& entry : *folder->entries) {
        const QString child = joinPath(relative, entry.name);
        // A path given to the tools turns a backslash into "/", so such a name, once listed, could
        // not be read back by the name the listing gave.
        if (entry.name.contains(u'\\') && entry.kind != FsKind::missing) {
            listing.skipped.append({child, QStringLiteral("unreadable")});
            continue;
        }
        switch (entry.kind) {
            case FsKind::file:
                if (auto reason = fileEntryClassOf(child, folder->realPath, entry.name))
                    listing.skipped.append({child, *reason});
                else
                    entries.push_back({entry.name.toLower(), {entry.name, child, false, false}});
                break;
            case FsKind::directory:
                if (isIgnoredFolderName(entry.name))
                    listing.skipped.append({child, QStringLiteral("denied")});
                else
                    entries.push_back({entry.name.toLower(), {entry.name, child, true, false}});
                break;
            // The entry does not say what a link points to, so each link is resolved on its own.
            // An accepted one keeps isLink set, which walk relies on.
            case FsKind::link: {
                const LinkInspection link = co_await inspectLink(child);
                if (link.reason)
                    listing.skipped.append({child, *link.reason});
                else
                    entries.push_back({entry.name.toLower(), {entry.name, child, link.isFolder, true}});
                break;
            }
            // An entry that is already gone appears neither among the entries nor among the
            // skipped paths.
            case FsKind::missing: break;
        }
    }
    // Folders come first, then names without regard to case: "b.txt", "Src" and "A.txt" end up as
    // "Src", "A.txt", "b.txt".
    std::sort(entries.begin(), entries.end(), [](const SortedEntry& a, const SortedEntry& b) {
        if (a.entry.isFolder != b.entry.isFolder) return a.entry.isFolder;
        return a.key < b.key;
    });
    listing.entries.reserve(qsizetype(entries.size()));
    for (SortedEntry& sorted : entries) listing.entries.append(std::move(sorted.entry));
    std::sort(listing.skipped.begin(), listing.skipped.end(),
              [](const SkippedPath& a, const SkippedPath& b) { return a.path < b.path; });
    co_return listing;
}

QCoro::Task<LinkInspection> ProjectSandbox::inspectLink(QString relativePath) const {
    try {
        const ResolvedProjectPath resolved = co_await resolve(relativePath);
        // resolve has already thrown for a missing target, so what is not a file is treated as a
        // folder. It carries no reason, because ignored folders were refused there too.
        if (resolved.kind != FsKind::file) co_return LinkInspection{true, std::nullopt};
        co_return LinkInspection{false, readingClassOf(resolved.relativePath, resolved.realPath)};
    } catch (const SandboxViolation& violation) {
        co_return LinkInspection{false, skipReasonOf(violation, QStringLiteral("broken_link"))};
    }
}

QCoro::AsyncGenerator<WalkItem> ProjectSandbox::walk(QString start) const {
    // Items that need no disk work pass between the walk and its consumer on one stack, and
    // without sibling-call optimisation every pass nests; a turn of the event loop now and then
    // unwinds it (and keeps the loop responsive in a folder of many entries).
    constexpr int kItemsPerTurn = 256;
    int sinceTurn = 0;
    // The count runs on across folders and both loops below, so the 256th, 512th and every further
    // 256th item waits for a turn before it is yielded.
    const auto turnDue = [&sinceTurn] { return ++sinceTurn % kItemsPerTurn == 0; };
    // A refused start throws to the consumer, unlike a folder refused later, which becomes an
    // item. A start that is a file passes here and then comes out as one "unreadable" item, as
    // listFolder refuses it.
    const ResolvedProjectPath first = co_await resolve(start);
    QStringList stack{first.relativePath};
    while (!stack.isEmpty()) {
        // The newest folder is taken first, which makes the walk go deep before it goes on to
        // siblings.
        const QString folder = stack.takeLast();
        std::optional<FolderListing> listing;
        try {
            listing = co_await listFolder(folder);
        } catch (const SandboxViolation&) {
            listing.reset();
        }
        // Items are built in locals: g++ 12 mishandles a braced list inside co_yield.
        if (!listing) {
            WalkItem unreadable{folder, QStringLiteral("unreadable")};
            co_yield unreadable;
            continue;
        }
        for (const SkippedPath& skipped : listing->skipped) {
            if (turnDue()) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            WalkItem item{skipped.path, skipped.reason};
            co_yield item;
        }
        QStringList descend;
        for (const FolderEntry& entry : listing->entries) {
            if (entry.isFolder) {
                // A linked folder is neither yielded nor entered, so a link back to a parent
                // cannot make the walk run in circles.
                if (!entry.isLink) descend << entry.relativePath;
                continue;
            }
            if (turnDue()) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            WalkItem item{entry.relativePath, std::nullopt};
            co_yield item;
        }
        // Pushed in reverse because the stack gives back its last element: for a, b, c the order
        // is c, b, a, and the whole of a is walked before b.
        for (qsizetype i = descend.size() - 1; i >= 0; --i) stack << descend[i];
    }
}

void ProjectSandbox::raiseBudgetForLargeProject(qint64 sourceFiles) {
    // The count must exceed the threshold: 2,000 source files keep the current budget, 2,001 raise
    // it to 16,777,216 bytes. The maximum means that a call never lowers it, and what was already
    // read still counts.
    if (sourceFiles > sandboxPolicy().largeProjectSourceFiles)
        readBudget_ = std::max(readBudget_, sandboxPolicy().largeReadBudget);
}

void ProjectSandbox::chargeRead(const ToolSession& session, qint64 bytes) {
    const auto check = [&] {
        // The budget may be used up exactly: after 4,000,000 bytes a read of 194,304 still fits
        // the default of 4,194,304, and one byte more is refused.
        if (bytesRead_ + bytes > readBudget_) {
            throw SandboxViolation(SandboxRefusal::budgetExhausted,
                                   QStringLiteral("This run has read all the project text it may."),
                                   QStringLiteral("Answer with what you have already read."));
        }
    };
    // Asked before the session is charged, so a read that does not fit the run's budget costs the
    // session nothing.
    check();
    session.charge(bytes);
    check();
    // Added last, so a charge that throws leaves the run's count as it was.
    bytesRead_ += bytes;
}

}  // namespace tarnwell
