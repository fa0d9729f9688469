/*
 * Builds the four tools through which an agent looks at a project: a summary, a paged folder
 * listing, a line-range reader and a regex search. Each handler runs inside one shared wrapper
 * that checks the local-files grant and turns sandbox refusals into tool errors, then fetches the
 * sandbox from the shared preparation state, which must be filled before the first call. Results
 * go out as JSON whose size, or for the reader the size of its text, is charged to the session
 * through the sandbox, together with the paths the answer mentioned as ids. Arguments are clamped
 * rather than rejected when numeric, and long work watches the session's cancel token.
 */
#include "app/analysis/project/code_tools.h"

#include "app/analysis/project/name_glob.h"

#include "app/llm/agent/tool_argument_text.h"
#include "app/core/clock.h"
#include "app/core/worker.h"

#include <QRegularExpression>

namespace tarnwell {

namespace {

// Counted in QString units after trimming. The error text in the search tool spells out 300 as
// well, so both have to change together.
constexpr qsizetype kMaxPatternChars = 300;
// Caps what the regex engine sees of one line, so a minified file with one enormous line costs no
// more than its first 1000 characters; a hit further along that line is not found.
constexpr qsizetype kMatchedLineChars = 1000;
// Upper clamp for the page argument, which also bounds how many entries one listing call can
// gather, since a page is reached by collecting from the start.
constexpr qsizetype kListPagesMax = 100;
// Skipped paths beyond this number are reported only as a count in "skipped_more", which keeps the
// answer short in folders with many exclusions.
constexpr qsizetype kSkippedShown = 40;

const QString kStopped = QStringLiteral("The run was stopped.");


// Tools whose arguments are all optional pass an empty array as required, not null, so the schema
// keeps its shape.
OrderedJson objectSchema(OrderedJson properties, OrderedJson required) {
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// Read charges are counted in UTF-8 bytes, not characters: "é" has a size of 1 as a QString but
// costs 2 here.
qint64 utf8Length(const QString& text) { return text.toUtf8().size(); }
qint64 payloadLength(const OrderedJson& payload) { return qint64(compactJson(payload).size()); }

// The ellipsis is added after the limit, so a cut line has limit + 1 characters; a line of exactly
// the limit is returned unchanged.
QString cutLine(QStringView line, qsizetype limit) {
    if (line.size() <= limit) return line.toString();
    return line.first(limit).toString() + u'…';
}

// A missing or non-numeric value takes the fallback, and the result is clamped either way, so
// callers can do arithmetic on it without checking again. With a range of 1 to 3, a depth of 9
// becomes 3 and a depth of "2" sent as a string becomes the fallback.
qint64 argumentOr(const OrderedJson& arguments, const char* key, qint64 fallback, qint64 low, qint64 high) {
    const auto found = arguments.find(key);
    const qint64 value = found != arguments.end() && found->is_number() ? found->get<qint64>() : fallback;
    return std::clamp(value, low, high);
}

// Missing and wrongly typed arguments both come back as an empty string, so a caller cannot tell
// them apart from an empty one and has to treat empty as "not given".
QString textArgument(const OrderedJson& arguments, const char* key) {
    const auto found = arguments.find(key);
    return found != arguments.end() && found->is_string() ? fromUtf8(found->get<std::string>()) : QString();
}

// Sandbox refusals become the tool's answer; anything else goes to the dispatcher.
using ToolBody = std::function<QCoro::Task<ToolResult>(OrderedJson, ToolSession)>;
// The returned coroutine reads body from the closure while it runs, so the handler must stay alive
// until the task has finished.
ToolBody guarded(ToolBody body) {
    return [body = std::move(body)](OrderedJson arguments, ToolSession session) -> QCoro::Task<ToolResult> {
        // Stands outside the try block, so a missing grant is not turned into an ordinary tool
        // answer, and the body does not start without it.
        requireToolCapability(session.grants().localFiles, QStringLiteral("localFiles"));
        std::optional<ToolError> refusal;
        try {
            co_return co_await body(std::move(arguments), session);
        } catch (const SandboxViolation& violation) {
            // Message and hint are written for the model, which can read them and try another path
            // instead of losing the run.
            refusal = ToolError{violation.message(), violation.hint()};
        }
        co_return *refusal;
    };
}

// Handlers are wrapped here, so a new tool built through this function gets the grant check and
// the refusal handling without asking for them.
AgentTool makeTool(const char* name, const char* description, OrderedJson schema, ToolBody body) {
    AgentTool tool;
    tool.name = QString::fromLatin1(name);
    tool.description = QString::fromUtf8(description);
    tool.inputSchema = std::move(schema);
    tool.handler = guarded(std::move(body));
    return tool;
}

// Called when a tool runs, not when it is built, so the tools can be created before the project is
// prepared. The returned shared pointer keeps the sandbox alive for the whole call even if the
// state is given another one meanwhile.
std::shared_ptr<ProjectSandbox> sandboxOf(const ProjectPreparationState& project) {
    if (!project.sandbox) throw StateError(QStringLiteral("The project has not been prepared."));
    return project.sandbox;
}

// --- code_manifest ---

AgentTool manifestTool(std::shared_ptr<ProjectPreparationState> project, std::shared_ptr<const Clock> clock) {
    // Shared by the calls of this one tool, so a repeated call does not count the project again.
    // It lives as long as the handler.
    auto kept = std::make_shared<std::optional<ProjectSummary>>();
    return makeTool(
        "code_manifest",
        "Summarise the project folder: languages with lines of code, the build and dependency files, the top two "
        "levels of the tree, totals, and what was skipped (secrets, generated folders, binaries). Call it first, once.",
        objectSchema(OrderedJson::object(), OrderedJson::array()),
        [project, clock, kept](OrderedJson, ToolSession session) -> QCoro::Task<ToolResult> {
            const auto sandbox = sandboxOf(*project);
            // A summary from the preparation wins over the one this tool counted itself; counting
            // happens only when neither exists.
            std::optional<ProjectSummary> summary = project->summary ? project->summary : *kept;
            if (!summary) {
                ProjectSummary counted = co_await summarize(sandbox, session.cancelToken(), clock);
                // Checked before the result is kept: a count broken off by a cancel may be
                // partial, and storing it would serve wrong totals to later calls.
                if (session.cancelToken().isCanceled()) co_return ToolError{kStopped, std::nullopt};
                *kept = counted;
                summary = std::move(counted);
            }
            const OrderedJson payload = summary->toJson();
            // Charged on repeated calls too, since the cost is the text handed to the model, not
            // the work of counting.
            sandbox->chargeRead(session, payloadLength(payload));
            ToolSuccess success{payload, {}};
            for (const QString& manifest : std::as_const(summary->manifests)) success.ids.insert(manifest);
            // Folder paths carry a trailing slash here, and ids are stored without it: "src/"
            // becomes "src". The listing tool likewise stores the plain relative path, so both
            // tools name a folder by the same id.
            for (const TopLevelEntry& entry : std::as_const(summary->topLevel))
                success.ids.insert(entry.isFolder ? entry.path.chopped(1) : entry.path);
            co_return success;
        });
}

// --- code_list_directory ---

struct Collection {
    // Depth first: a folder is followed directly by its contents, which is the order the pages are
    // cut from.
    QList<FolderEntry> entries;
    QList<SkippedPath> skipped;
    // Entries needed to fill the requested page and those before it; collecting goes one past it
    // to learn whether another page exists.
    qsizetype limit = 0;
};

// Fills the collection recursively, with depth counting the levels left, this one included. The
// requested folder lets a refusal through so the model hears why, while a refused sub-folder is
// noted as skipped and the rest of the listing goes on. A cancel returns quietly with a partial
// collection, so the caller must check the token before using it.
QCoro::Task<> collectFolder(std::shared_ptr<ProjectSandbox> sandbox, QString folder, qint64 depth, bool requested,
                            CancelToken cancel, Collection& into) {
    if (cancel.isCanceled()) co_return;
    FolderListing listing;
    if (requested) {
        listing = co_await sandbox->listFolder(folder);
    } else {
        bool listed = true;
        try {
            listing = co_await sandbox->listFolder(folder);
        } catch (const SandboxViolation&) {
            listed = false;
        }
        if (!listed) {
            into.skipped.append({folder, QStringLiteral("unreadable")});
            co_return;
        }
    }
    into.skipped << listing.skipped;
    for (const FolderEntry& entry : std::as_const(listing.entries)) {
        // Tested before appending and with ">", so the list stops at limit + 1 entries. For page 2
        // of 200 the limit is 400 and up to 401 are gathered; the extra one is never shown but
        // triggers "next_page". Callers further up the recursion meet the same test and stop as
        // well.
        if (into.entries.size() > into.limit) co_return;
        into.entries.append(entry);
        // Links are listed but not entered, which keeps a link to a parent folder from sending the
        // walk round in a circle.
        if (entry.isFolder && !entry.isLink && depth > 1)
            co_await collectFolder(sandbox, entry.relativePath, depth - 1, false, cancel, into);
    }
}

AgentTool listDirectoryTool(std::shared_ptr<ProjectPreparationState> project) {
    // The bounds here are literals that inform the model, while the handler clamps to the sandbox
    // policy. When a policy value changes, the texts and maximums in this schema have to be
    // changed by hand.
    const OrderedJson properties = {
        {"path",
         {{"type", "string"}, {"description", "Folder to list, relative to the project folder. Default: the top level."}}},
        {"depth",
         {{"type", "integer"}, {"description", "How many levels to show, 1 to 3. Default 1."}, {"minimum", 1},
          {"maximum", 3}}},
        {"page",
         {{"type", "integer"},
          {"description", "Page of 200 entries, from 1. Use the \"next_page\" the previous answer gave."},
          {"minimum", 1},
          {"maximum", 100}}}};
    return makeTool(
        "code_list_directory",
        "List a folder of the project: files and sub-folders (folders end with \"/\"), with a \"skipped\" list of what "
        "is left out and why. Paths are relative to the project folder. Leave \"path\" out for the top level.",
        objectSchema(properties, OrderedJson::array()),
        [project](OrderedJson arguments, ToolSession session) -> QCoro::Task<ToolResult> {
            const auto sandbox = sandboxOf(*project);
            const SandboxPolicy& policy = sandboxPolicy();
            const QString path = textArgument(arguments, "path");
            const qint64 depth = argumentOr(arguments, "depth", 1, 1, policy.maxListDepth);
            const qint64 page = argumentOr(arguments, "page", 1, 1, kListPagesMax);
            Collection collected;
            // Nothing is remembered between calls, so page 3 walks the folder again from its
            // start. Files added or removed between two calls can therefore shift entries across
            // page borders.
            collected.limit = qsizetype(page * policy.listPageSize);
            const QString normalized = normalizeProjectPath(path);
            co_await collectFolder(sandbox, path, depth, true, session.cancelToken(), collected);
            if (session.cancelToken().isCanceled()) co_return ToolError{kStopped, std::nullopt};

            OrderedJson payload = OrderedJson::object();
            payload["path"] = toUtf8(normalized);
            OrderedJson entries = OrderedJson::array();
            ToolSuccess success;
            const qsizetype from = qsizetype((page - 1) * policy.listPageSize);
            // mid() gives an empty list when the page starts past the end, so a page number that
            // is too high yields an empty answer, not an error.
            for (const FolderEntry& entry : collected.entries.mid(from, policy.listPageSize)) {
                QString text = entry.relativePath;
                // The slash and the link mark belong to the shown text only; the id below stays
                // the bare path.
                if (entry.isFolder) text += u'/';
                if (entry.isLink) text += QStringLiteral(" (link)");
                entries.push_back(toUtf8(text));
                success.ids.insert(entry.relativePath);
            }
            payload["entries"] = std::move(entries);
            OrderedJson skipped = OrderedJson::array();
            for (const SkippedPath& path : collected.skipped.mid(0, kSkippedShown))
                skipped.push_back({{"path", toUtf8(path.path)}, {"reason", toUtf8(path.reason)}});
            payload["skipped"] = std::move(skipped);
            if (collected.skipped.size() > kSkippedShown) payload["skipped_more"] = collected.skipped.size() - kSkippedShown;
            // True only when the extra entry was collected. Exactly 400 entries on page 2 give no
            // next page; 401 do.
            if (collected.entries.size() > page * policy.listPageSize) payload["next_page"] = page + 1;
            // Comes last so that the whole payload, including the skipped list and the page
            // number, is measured.
            sandbox->chargeRead(session, payloadLength(payload));
            success.payload = std::move(payload);
            co_return success;
        });
}

// --- code_read_file ---

AgentTool readFileTool(std::shared_ptr<ProjectPreparationState> project) {
    const OrderedJson properties = {
        {"path", {{"type", "string"}, {"description", "File to read, relative to the project folder."}}},
        {"start_line",
         {{"type", "integer"}, {"description", "First line to return, from 1. Default 1."}, {"minimum", 1}}},
        {"line_count",
         {{"type", "integer"}, {"description", "How many lines, up to 400. Default 400."}, {"minimum", 1},
          {"maximum", 400}}}};
    return makeTool(
        "code_read_file",
        "Read part of one text file of the project, with line numbers. Ask for a line range rather than a whole file: "
        "what you read is counted against a limit. The answer says how many lines the file has and whether it was cut.",
        objectSchema(properties, {"path"}),
        [project](OrderedJson arguments, ToolSession session) -> QCoro::Task<ToolResult> {
            // The checks run from cheap to costly: path, kind, refusal by the sandbox, the read
            // itself, then size and content of the bytes. Each failure is thrown as a sandbox
            // violation, which the wrapper turns into an answer with a hint.
            const auto sandbox = sandboxOf(*project);
            const SandboxPolicy& policy = sandboxPolicy();
            const ResolvedProjectPath file = co_await sandbox->resolve(textArgument(arguments, "path"));
            const QString name = quotedArgument(file.relativePath);
            // Built ahead because it is used twice: for a refusal with no message of its own and
            // for a read that fails.
            const SandboxViolation unreadable(SandboxRefusal::missing,
                                              QStringLiteral("The file ") + name + QStringLiteral(" cannot be read."),
                                              QStringLiteral("Leave it out and go on with the other files."));
            const SandboxViolation binary(SandboxRefusal::binary, name + QStringLiteral(" is a binary file, not source text."),
                                          QStringLiteral("Only text files can be read."));
            const SandboxViolation tooLarge(SandboxRefusal::tooLarge,
                                            name + QStringLiteral(" is larger than 2048 KB and is not read."),
                                            QStringLiteral("Use code_search to find what you need in the other files."));
            if (file.kind != FsKind::file) {
                throw SandboxViolation(SandboxRefusal::wrongKind, name + QStringLiteral(" is a folder, not a file."),
                                       QStringLiteral("Use code_list_directory for a folder."));
            }
            // Asked before any content is fetched for the answer, so a file refused as secret
            // never reaches the read below.
            const std::optional<QString> reason = co_await sandbox->readRefusal(file, policy.maxReadFileBytes);
            if (reason) {
                if (*reason == QLatin1String("secret")) {
                    throw SandboxViolation(SandboxRefusal::secret,
                                           name + QStringLiteral(" holds secrets or credentials and is not read."),
                                           QStringLiteral("It is not needed for the map; skip it."));
                }
                if (*reason == QLatin1String("binary")) throw binary;
                if (*reason == QLatin1String("too_large")) throw tooLarge;
                throw unreadable;
            }
            QByteArray bytes;
            bool read = true;
            try {
                bytes = co_await sandbox->fileSystem()->readBytes(file.realPath, policy.maxReadFileBytes);
            } catch (const FileSystemException&) {
                // A file system exception is not a sandbox violation and would pass through the
                // wrapper to the dispatcher; noting it here lets it become the "cannot be read"
                // answer.
                read = false;
            }
            if (!read) throw unreadable;
            // Grown past the cap since its size was asked.
            if (bytes.size() > policy.maxReadFileBytes) throw tooLarge;
            // Looks at the bytes actually read, in addition to the refusal asked for earlier,
            // because the file may have changed in between.
            if (isBinaryContent(bytes)) throw binary;
            const QString text = QString::fromUtf8(bytes);
            // The views point into text, which must stay alive and unchanged while lines is in
            // use.
            const QList<QStringView> lines = splitTextLines(text);
            const qint64 count = argumentOr(arguments, "line_count", policy.maxReadLines, 1, policy.maxReadLines);
            const qint64 start = argumentOr(arguments, "start_line", 1, 1, std::numeric_limits<qint64>::max());
            const qint64 total = lines.size();
            const qint64 first = std::min(start - 1, total);
            const qint64 end = std::min(first + count, total);
            QStringList numbered;
            for (qint64 i = first; i < end; ++i)
                numbered << QString::number(i + 1) + QStringLiteral(": ") + cutLine(lines[i], policy.maxReadLineChars);
            const QString numberedText = numbered.join(u'\n');
            // Only the numbered text is charged, unlike the other tools, which charge the whole
            // payload; the figure is also reported as "bytes_charged".
            const qint64 charged = utf8Length(numberedText);
            sandbox->chargeRead(session, charged);
            OrderedJson payload = OrderedJson::object();
            payload["path"] = toUtf8(file.relativePath);
            payload["start_line"] = first + 1;
            payload["end_line"] = end;
            payload["total_lines"] = total;
            // Speaks only of lines after the returned range; lines left out before start_line or
            // cut for width do not set it.
            payload["truncated"] = end < total;
            payload["bytes_charged"] = charged;
            payload["text"] = toUtf8(numberedText);
            // Each returned line has at least its number and a colon, so empty text means the
            // range held no lines, not that the lines were blank.
            if (numberedText.isEmpty())
                payload["note"] = toUtf8(QStringLiteral("The file has %1 lines.").arg(total));
            co_return ToolSuccess{std::move(payload), {file.relativePath}};
        });
}

// --- code_search ---

struct SearchMatch {
    QString path;
    // Counted from 1, like the numbers the file reader prints, so it can be passed on as
    // start_line.
    qint64 line = 0;
    QString text;
};

// Why scanning one file ended. With none the end of the file was reached and the search goes on to
// the next; each other value ends the whole search.
enum class FileStop { none, maxResults, time, cancelled };

// Matches found before a stop are kept with it, so a search cut by time still returns what it had.
struct FileScan {
    QList<SearchMatch> matches;
    FileStop stop = FileStop::none;
};

// Runs on a worker; the deadline and the cancel token are checked between lines, so one
// backtracking pattern over a file of long lines cannot hold the search past its limit.
FileScan scanText(const QString& path, const QString& text, const QRegularExpression& pattern, qsizetype room,
                  std::chrono::system_clock::time_point deadline, const Clock& clock, const CancelToken& cancel) {
    FileScan scan;
    const QList<QStringView> lines = splitTextLines(text);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // A single match call cannot be interrupted from here, so the delay after a cancel is at
        // most one line's matching, which the cut to the first 1000 characters keeps down.
        if (cancel.isCanceled()) {
            scan.stop = FileStop::cancelled;
            return scan;
        }
        if (clock.now() >= deadline) {
            scan.stop = FileStop::time;
            return scan;
        }
        const QStringView head = lines[i].first(std::min(lines[i].size(), kMatchedLineChars));
        // Matching uses the untrimmed line, so patterns about indentation or "^" work on the real
        // text; trimming is only for display.
        if (!pattern.match(head).hasMatch()) continue;
        scan.matches.append({path, i + 1, cutLine(head.trimmed(), sandboxPolicy().listPageSize)});
        // Relies on room being at least 1, since the test comes after the append. The search keeps
        // this true: max_results is at least 1, and reaching it ends the search before another
        // file is opened.
        if (scan.matches.size() >= room) {
            scan.stop = FileStop::maxResults;
            return scan;
        }
    }
    return scan;
}

AgentTool searchTool(std::shared_ptr<ProjectPreparationState> project, std::shared_ptr<const Clock> clock) {
    const OrderedJson properties = {
        {"regex", {{"type", "string"}, {"description", "Regular expression, matched against single lines."}}},
        {"path",
         {{"type", "string"},
          {"description", "Folder or file to search in, relative to the project folder. Default: the whole project."}}},
        {"name_glob",
         {{"type", "string"}, {"description", "Only files whose name matches, such as \"*.py\" or \"*.{ts,tsx}\"."}}},
        {"max_results",
         {{"type", "integer"}, {"description", "At most this many matches, up to 60. Default 60."}, {"minimum", 1},
          {"maximum", 60}}}};
    return makeTool(
        "code_search",
        "Search the project text for a regular expression: the main way to find where something is implemented "
        "(\"where is authentication done?\"). Case-insensitive unless the pattern has an uppercase letter. The answer "
        "says if it was cut (too many matches, too long, too many files): narrow with \"path\" or \"name_glob\".",
        objectSchema(properties, {"regex"}),
        [project, clock](OrderedJson arguments, ToolSession session) -> QCoro::Task<ToolResult> {
            const auto sandbox = sandboxOf(*project);
            const SandboxPolicy& policy = sandboxPolicy();
            const CancelToken cancel = session.cancelToken();
            const QString regex = textArgument(arguments, "regex").trimmed();
            if (regex.isEmpty() || regex.size() > kMaxPatternChars) {
                co_return ToolError{QStringLiteral("The regex is empty or too long."),
                                    QStringLiteral("Use a short pattern of up to 300 characters.")};
            }
            // Smart case: "foo" also finds "Foo", while "Foo" finds only itself.
            const QRegularExpression pattern(regex, isCaseSensitivePattern(regex)
                                                        ? QRegularExpression::NoPatternOption
                                                        : QRegularExpression::CaseInsensitiveOption);
            if (!pattern.isValid()) {
                co_return ToolError{QStringLiteral("That is not a valid regular expression."),
                                    QStringLiteral("Escape special characters with a backslash, or search for a plain word.")};
            }
            // An empty glob means no name filter at all; only a glob that is present and fails to
            // compile is an error.
            const QString glob = textArgument(arguments, "name_glob").trimmed();
            std::optional<NameGlob> namePattern;
            if (!glob.isEmpty()) {
                namePattern = NameGlob::compile(glob);
                if (!namePattern) {
                    co_return ToolError{QStringLiteral("The name_glob is too long or too complex."),
                                        QStringLiteral("Use a short glob of up to 300 characters, 20 wildcards and "
                                                       "alternatives, and braces nested 3 deep, such as \"*.py\" or "
                                                       "\"src/**/*.{ts,tsx}\".")};
                }
            }
            const bool globOnPath = glob.contains(u'/');
            const qint64 maxResults = argumentOr(arguments, "max_results", policy.maxSearchResults, 1, policy.maxSearchResults);
            const ResolvedProjectPath scope = co_await sandbox->resolve(textArgument(arguments, "path"));

            // Set after the arguments are checked and the path resolved, so the time limit covers
            // only the walk and the scanning.
            const auto deadline = clock->now() + policy.searchTimeLimit;
            QList<SearchMatch> matches;
            // Counts files offered, including those the glob rejects, so the file cap bounds the
            // walk itself. The count of scanned files is smaller: it leaves out rejected and
            // unreadable files and one broken off by time or cancel.
            qint64 visited = 0;
            qint64 scanned = 0;
            // Stays empty for a complete search; otherwise it holds the reason that is reported as
            // "truncated_by".
            std::optional<QString> cutBy;
            bool stopped = false;
            // Returns whether the search should go on. It captures the locals by reference and is
            // awaited in place, so they outlive it; starting several at once would let them race
            // on matches and the counters.
            const auto searchFile = [&](const QString& path) -> QCoro::Task<bool> {
                // Tested when a further file turns up, so a project with exactly the maximum
                // number of files is not reported as cut.
                if (visited >= policy.maxSearchFiles) {
                    cutBy = QStringLiteral("files");
                    co_return false;
                }
                ++visited;
                if (namePattern) {
                    // For a file at the top level lastIndexOf gives -1, so mid(0) keeps the whole
                    // name.
                    const QStringView subject = globOnPath ? QStringView(path) : QStringView(path).mid(path.lastIndexOf(u'/') + 1);
                    if (!namePattern->matches(subject)) co_return true;
                }
                const TextForSearch read = co_await sandbox->readTextForSearch(path);
                // A file with no text to search is passed over without a word and the search
                // continues.
                if (!read.text) co_return true;
                // What is left of the overall maximum: with 60 allowed and 45 found, this file may
                // add 15.
                const qsizetype room = qsizetype(maxResults) - matches.size();
                const QString text = *read.text;
                // A plain pointer is enough because the handler's closure holds the clock and this
                // coroutine waits for the worker to finish.
                const Clock* clockOnWorker = clock.get();
                // Made in a local: g++ 12 destroys the captures of a lambda inside a co_await twice.
                auto work = runOnWorker([path, text, pattern, room, deadline, clockOnWorker, cancel] {
                    return scanText(path, text, pattern, room, deadline, *clockOnWorker, cancel);
                });
                const FileScan scan = co_await std::move(work);
                matches << scan.matches;
                switch (scan.stop) {
                    case FileStop::none: ++scanned; co_return true;
                    case FileStop::maxResults:
                        ++scanned;
                        cutBy = QStringLiteral("max_results");
                        co_return false;
                    case FileStop::time: cutBy = QStringLiteral("time"); co_return false;
                    case FileStop::cancelled: stopped = true; co_return false;
                }
                co_return false;
            };
            // Checked before each item; false ends the search.
            const auto mayGoOn = [&] {
                // Cancel is tested before the deadline, so when both apply the call ends as
                // stopped and not as an answer cut by time.
                if (cancel.isCanceled()) {
                    stopped = true;
                    return false;
                }
                if (clock->now() >= deadline) {
                    cutBy = QStringLiteral("time");
                    return false;
                }
                return true;
            };
            if (scope.kind == FsKind::file) {
                // A single file goes through the same path as the others, so name_glob applies to
                // it too and can leave the result empty.
                if (mayGoOn()) co_await searchFile(scope.relativePath);
            } else {
                auto items = sandbox->walk(scope.relativePath);
                for (auto it = co_await items.begin(); it != items.end(); co_await ++it) {
                    // Runs for folders as well as files, so a deep tree with few files still
                    // notices the deadline.
                    if (!mayGoOn()) break;
                    // A local copy, because searchFile holds the path by reference while it is
                    // suspended.
                    const WalkItem item = *it;
                    if (!item.isFile()) continue;
                    const bool goOn = co_await searchFile(item.relativePath);
                    if (!goOn) break;
                }
            }
            // The token is asked again because a cancel may arrive after the last check, and a
            // partial result should not pass for a finished search. Matches found so far are
            // dropped.
            if (stopped || cancel.isCanceled()) co_return ToolError{kStopped, std::nullopt};

            OrderedJson payload = OrderedJson::object();
            OrderedJson list = OrderedJson::array();
            ToolSuccess success;
            for (const SearchMatch& match : std::as_const(matches)) {
                list.push_back({{"path", toUtf8(match.path)}, {"line", match.line}, {"text", toUtf8(match.text)}});
                // Ids form a set of paths, so a file with several matches is named once.
                success.ids.insert(match.path);
            }
            payload["matches"] = std::move(list);
            payload["files_scanned"] = scanned;
            payload["truncated"] = cutBy.has_value();
            if (cutBy) {
                payload["truncated_by"] = toUtf8(*cutBy);
                payload["hint"] = "This is not every match. Narrow the search with \"path\" or \"name_glob\".";
            }
            sandbox->chargeRead(session, payloadLength(payload));
            success.payload = std::move(payload);
            co_return success;
        });
}

}  // namespace

// Looks for an ASCII capital outside escapes. The character after a backslash is jumped over, so
// "\Sfoo" stays case-insensitive although it contains an S, while "getUser" is case-sensitive. A
// capital such as "É" does not count, and a lone backslash at the end simply ends the loop.
bool isCaseSensitivePattern(const QString& pattern) {
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        if (c == u'\\') {
            ++i;
            continue;
        }
        if (c >= u'A' && c <= u'Z') return true;
    }
    return false;
}

// The four tools share one preparation state, so a sandbox or summary set on it later is seen by
// them all. A null clock is replaced by the system clock, which the search needs for its deadline;
// tests can pass their own.
QList<AgentTool> codeTools(std::shared_ptr<ProjectPreparationState> project, std::shared_ptr<const Clock> clock) {
    if (!clock) clock = std::make_shared<SystemClock>();
    return {manifestTool(project, clock), listDirectoryTool(project), readFileTool(project), searchTool(project, clock)};
}

}  // namespace tarnwell
