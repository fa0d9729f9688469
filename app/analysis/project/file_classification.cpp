/*
 * Judges files and folders by name alone, without touching the disk: their language, whether they
 * are manifests, secrets, binaries or bundles, and whether opening them is risky. Space-separated
 * word lists are split once, on first use, into static lists, from which lookup sets are built.
 * Those lists are in lower case, so names are lowered before they are compared. The reading check
 * asks the secret rules before the binary ones. The evidence check turns a cited relative path
 * into an absolute one below the project folder and decides between opening the file and showing a
 * folder.
 */
#include "app/analysis/project/file_classification.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace tarnwell {

namespace {

// One row per language; languageTable() expands it to one LanguageRow per extension.
struct LanguageGroup {
    const char* extensions;
    bool isSource;
    const char* language;
};

// Extensions are written in lower case and without a dot, as lookups compare them with lowered
// text. Keep each extension in a single row: a repeated one would appear twice in languageTable(),
// while languageIndex() would keep the later row.
const LanguageGroup kLanguageGroups[] = {
    {"dart", true, "Dart"},
    {"py pyw pyi pyx", true, "Python"},
    {"ipynb", true, "Jupyter Notebook"},
    {"js mjs cjs jsx", true, "JavaScript"},
    {"ts tsx mts cts", true, "TypeScript"},
    {"coffee", true, "CoffeeScript"},
    {"java", true, "Java"},
    {"jsp", true, "JSP"},
    {"kt kts", true, "Kotlin"},
    {"scala", true, "Scala"},
    {"groovy gvy", true, "Groovy"},
    {"clj cljs cljc", true, "Clojure"},
    {"swift", true, "Swift"},
    {"m mm", true, "Objective-C"},
    {"c", true, "C"},
    {"cc cpp cxx inl ino cu", true, "C++"},
    {"h hpp hh hxx", true, "C/C++ header"},
    {"cs", true, "C#"},
    {"cshtml razor", true, "Razor"},
    {"aspx ascx", true, "ASP.NET"},
    {"fs fsi fsx", true, "F#"},
    {"vb bas vbs", true, "Visual Basic"},
    {"pas pp dpr dpk lpr", true, "Pascal"},
    {"go", true, "Go"},
    {"rs", true, "Rust"},
    {"zig", true, "Zig"},
    {"nim", true, "Nim"},
    {"cr", true, "Crystal"},
    {"rb", true, "Ruby"},
    {"php", true, "PHP"},
    {"pl pm", true, "Perl"},
    {"lua", true, "Lua"},
    {"r", true, "R"},
    {"jl", true, "Julia"},
    {"f for f77 f90 f95 f03 f08", true, "Fortran"},
    {"cob cbl cpy", true, "COBOL"},
    {"adb ads", true, "Ada"},
    {"asm s", true, "Assembly"},
    {"hs lhs", true, "Haskell"},
    {"ml mli", true, "OCaml"},
    {"elm", true, "Elm"},
    {"ex exs", true, "Elixir"},
    {"erl hrl", true, "Erlang"},
    {"lisp lsp", true, "Lisp"},
    {"el", true, "Emacs Lisp"},
    {"scm", true, "Scheme"},
    {"rkt", true, "Racket"},
    {"sol", true, "Solidity"},
    {"v sv svh", true, "Verilog"},
    {"vhdl", true, "VHDL"},
    {"glsl vert frag hlsl wgsl metal", true, "Shader"},
    {"gd", true, "GDScript"},
    {"hx", true, "Haxe"},
    {"as", true, "ActionScript"},
    {"sh bash zsh ksh fish", true, "Shell"},
    {"bat cmd", true, "Batch"},
    {"ps1 psm1 psd1", true, "PowerShell"},
    {"ahk", true, "AutoHotkey"},
    {"au3", true, "AutoIt"},
    {"applescript", true, "AppleScript"},
    {"tcl", true, "Tcl"},
    {"awk", true, "Awk"},
    {"sql pls pks pkb", true, "SQL"},
    {"html htm xhtml", true, "HTML"},
    {"css scss sass less", true, "CSS"},
    {"vue", true, "Vue"},
    {"svelte", true, "Svelte"},
    {"astro", true, "Astro"},
    {"proto", true, "Protocol Buffers"},
    {"graphql gql", true, "GraphQL"},
    {"tf", true, "Terraform"},
    {"hcl", true, "HCL"},
    {"nix", true, "Nix"},
    {"cmake", true, "CMake"},
    {"mk", true, "Make"},
    {"json", false, "JSON"},
    {"yaml yml", false, "YAML"},
    {"toml", false, "TOML"},
    {"xml", false, "XML"},
    {"md", false, "Markdown"},
    {"txt", false, "Text"},
    {"svg", false, "SVG"},
};

// Empty parts are skipped, so a doubled space where two string pieces meet does not add an empty
// word.
QStringList words(const char* text) { return QString::fromLatin1(text).split(u' ', Qt::SkipEmptyParts); }

QSet<QString> setOf(const QStringList& list) { return QSet<QString>(list.begin(), list.end()); }

// Built on the first call from languageTable() and kept, so a lookup does not walk the table
// again.
const QHash<QString, LanguageRow>& languageIndex() {
    static const QHash<QString, LanguageRow> index = [] {
        QHash<QString, LanguageRow> rows;
        for (const LanguageRow& row : languageTable()) rows.insert(row.extension, row);
        return rows;
    }();
    return index;
}

// Markers are compared with a whole part between dots, the endings below with the end of a name.
// The two lists hold the same words, so a new word belongs in both.
const QStringList kExampleMarkers = {QStringLiteral("example"), QStringLiteral("sample"), QStringLiteral("template"),
                                     QStringLiteral("dist")};
const QStringList kExampleEndings = {QStringLiteral(".example"), QStringLiteral(".sample"), QStringLiteral(".template"),
                                     QStringLiteral(".dist")};
// Compared with the whole text before the first dot: "secrets.yaml" matches, "mysecrets.yaml" does
// not.
const QStringList kSecretWords = {QStringLiteral("secret"), QStringLiteral("secrets"), QStringLiteral("credential"),
                                  QStringLiteral("credentials")};
// These manifests are named after their project, so they are known by their ending and not by a
// full name.
const QStringList kManifestEndings = {QStringLiteral(".csproj"), QStringLiteral(".sln"), QStringLiteral(".gemspec"),
                                      QStringLiteral(".podspec")};

bool endsWithAny(QStringView text, const QStringList& endings) {
    for (const QString& ending : endings)
        if (text.endsWith(ending)) return true;
    return false;
}

// The search may match anywhere in the text, so a pattern that must cover the whole name needs its
// own "^" and "$".
bool matches(const QRegularExpression& pattern, QStringView text) { return pattern.match(text).hasMatch(); }

// Views of a table that lives as long as the program: looking a view up copies nothing.
QSet<QStringView> viewSetOf(const QStringList& table) { return QSet<QStringView>(table.begin(), table.end()); }

// The lower-case form of a text, copied only when lowering changes it.
class LowerCase {
public:
    // The text must outlive this object, because a name such as "main.cpp" is viewed in place.
    // "Main.cpp" is copied and lowered, and so is any name with a non-ASCII character, even one
    // already in lower case.
    explicit LowerCase(QStringView text) : view_(text) {
        const bool lowerAscii = std::all_of(text.begin(), text.end(), [](QChar c) {
            return c.unicode() < 0x80 && !(c >= u'A' && c <= u'Z');
        });
        if (!lowerAscii) view_ = lowered_ = text.toString().toLower();
    }
    // A copied view_ would still point into the lowered_ string of the object it came from.
    LowerCase(const LowerCase&) = delete;
    LowerCase& operator=(const LowerCase&) = delete;
    QStringView view() const { return view_; }

private:
    QString lowered_;
    QStringView view_;
};

// The text after the last dot, when the dot is neither missing nor first.
std::optional<QString> extensionAfterDot(const QString& name) {
    // "a.tar.gz" gives "gz" and ".bashrc" gives nothing. "name." gives an empty text, which is not
    // the same as nothing.
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0) return std::nullopt;
    return name.mid(dot + 1).toLower();
}

}  // namespace

const QList<LanguageRow>& languageTable() {
    static const QList<LanguageRow> table = [] {
        QList<LanguageRow> rows;
        for (const LanguageGroup& group : kLanguageGroups)
            for (const QString& extension : words(group.extensions))
                rows.append({extension, group.isSource, QString::fromUtf8(group.language)});
        return rows;
    }();
    return table;
}

// Expects the extension in lower case and without its dot, as fileExtension() returns it.
std::optional<LanguageRow> languageOfExtension(const QString& extension) {
    const auto found = languageIndex().constFind(extension);
    if (found == languageIndex().constEnd()) return std::nullopt;
    return *found;
}

// A name without an extension looks up "", which is not in the index because words() yields no
// empty entries, and so ends as "Other".
LanguageRow languageOfFileName(const QString& baseName) {
    if (auto row = languageOfExtension(fileExtension(baseName))) return *row;
    return {QString(), false, QStringLiteral("Other")};
}

const QStringList& manifestNames() {
    static const QStringList names = words(
        "pubspec.yaml package.json cargo.toml go.mod pom.xml build.gradle build.gradle.kts settings.gradle "
        "settings.gradle.kts cmakelists.txt makefile requirements.txt pyproject.toml setup.py gemfile composer.json "
        "dockerfile docker-compose.yml docker-compose.yaml tsconfig.json mix.exs package.swift podfile build.sbt "
        "deno.json project.clj");
    return names;
}

// Compared with the text after the last dot, so "a.tar.gz" is found through "gz".
const QStringList& binaryExtensions() {
    static const QStringList names = words(
        "png jpg jpeg gif webp ico bmp tif tiff heic psd pdf zip gz tgz bz2 xz 7z rar tar jar war aar class o a so "
        "dll dylib lib exe bin dat obj pdb db sqlite sqlite3 mp3 mp4 mov avi mkv wav ogg flac ttf otf woff woff2 eot "
        "pyc pyo wasm onnx gguf apk aab deb rpm dmg iso msi snap keystore jks");
    return names;
}

// Names such as "pods" and "deriveddata" are in lower case here because isIgnoredFolderName()
// lowers what it is asked.
const QStringList& ignoredFolderNames() {
    static const QStringList names = words(
        ".git .hg .svn node_modules build dist out target coverage .dart_tool .gradle .idea .vscode .next .nuxt "
        ".cache __pycache__ .venv venv .pytest_cache .mypy_cache pods deriveddata .ssh .gnupg .aws .azure .kube "
        ".terraform .vagrant .password-store .secrets");
    return names;
}

// Whole names, for files whose extension would not give them away, such as "wp-config.php".
const QStringList& secretFileNames() {
    static const QStringList names = words(
        ".npmrc .yarnrc .yarnrc.yml .pypirc .netrc _netrc .git-credentials .pgpass .my.cnf .htpasswd htpasswd .s3cfg "
        ".boto .vault-token .dockercfg .dockerconfigjson kubeconfig .terraformrc terraform.rc "
        "application_default_credentials.json local.settings.json sftp-config.json .ftpconfig .remote-sync.json "
        "wp-config.php key.properties keystore.properties");
    return names;
}

// Lets the secret rules tell "secrets.yaml", a file of values, from "secrets.cpp", which is code.
const QStringList& configExtensions() {
    static const QStringList names = words("json yaml yml toml xml ini cfg conf config properties env txt plist csv");
    return names;
}

// An extension here makes the file a secret whatever the rest of its name, unless an earlier rule
// has already decided.
const QStringList& keyExtensions() {
    static const QStringList names = words(
        "pem key p8 p12 pkcs12 pfx jks jceks bks keystore ppk gpg pgp asc keychain keychain-db kdbx kdb ovpn tfvars "
        "tfstate kubeconfig");
    return names;
}

// Taken out of the language table when the openable list is built. A language added to
// kLanguageGroups becomes openable unless its extensions are listed here too.
const QStringList& scriptExtensions() {
    static const QStringList names = words(
        "sh bash zsh ksh fish bat cmd ps1 psm1 psd1 html htm xhtml svg xml pyw ipynb pl pm tcl vbs fsx jl rkt groovy "
        "gvy ahk au3 applescript");
    return names;
}

// The language table without the scripts, plus some plain text formats the table lacks: "cpp"
// stays, "sh" drops out and "lock" is added.
const QStringList& openableExtensions() {
    static const QStringList names = [] {
        const QSet<QString> scripts = setOf(scriptExtensions());
        QStringList openable;
        for (const LanguageRow& row : languageTable())
            if (!scripts.contains(row.extension)) openable << row.extension;
        openable << words("markdown rst adoc ini cfg conf properties lock gradle");
        return openable;
    }();
    return names;
}

// Extensions of folders, not files, which is why "key" can stand both here and among the key
// files.
const QStringList& bundleExtensions() {
    static const QStringList names = words(
        "action aplibrary app appdownload appex band bundle dsym dext docset download imovielibrary kext key "
        "mdimporter menu mpkg musiclibrary nib numbers osax pages photoslibrary pkg playground plugin prefpane "
        "qlgenerator rtfd saver scptd service slidesaver sparsebundle storyboardc systemextension tvlibrary wdgt "
        "workflow xcarchive xcdatamodeld xcodeproj xctest xcworkspace xpc framework component colorpicker vst vst3 "
        "driver fcpbundle logicx garageband mailbundle safariextension xcframework instrpkg qlplugin");
    return names;
}

// Takes a single folder name, not a path; "Build" and "build" are both ignored.
bool isIgnoredFolderName(const QString& name) {
    static const QSet<QString> names = setOf(ignoredFolderNames());
    return names.contains(name.toLower());
}

// A missing extension and a trailing dot both come out as "", so callers cannot tell them apart.
QString fileExtension(const QString& name) { return extensionAfterDot(name).value_or(QString()); }

bool isManifestName(const QString& baseName) {
    static const QSet<QString> names = setOf(manifestNames());
    const QString lower = baseName.toLower();
    return names.contains(lower) || endsWithAny(lower, kManifestEndings);
}

namespace {

// The rules of a secret file name, over its lower-case form. Parts are the texts between dots; the
// walk asks this of every file it meets, so nothing is copied unless a pattern must be tried.
bool isSecretLowerName(QStringView q) {
    // The views point into static lists that outlive these sets. Building them from temporary
    // lists would leave them dangling.
    static const QSet<QStringView> secretNames = viewSetOf(secretFileNames());
    static const QSet<QStringView> configs = viewSetOf(configExtensions());
    static const QSet<QStringView> keys = viewSetOf(keyExtensions());
    static const QSet<QStringView> secretWords = viewSetOf(kSecretWords);
    // Matches ".env", ".envrc" and ".env.local" but not ".environment", since a further part must
    // start with a dot, underscore or hyphen.
    static const QRegularExpression environment(QStringLiteral("^\\.env(rc)?([._-].*)?$"));
    static const QRegularExpression sshKey(QStringLiteral("^(id_(rsa|dsa|ecdsa|ed25519)|ssh_host_.*_key)"));
    static const QRegularExpression history(QStringLiteral("^\\.[a-z]+_history$"));
    static const QRegularExpression infrastructure(QStringLiteral("\\.(tfstate|tfvars)\\."));
    static const QRegularExpression cloud(QStringLiteral("^(client_secrets?|service[-_]?account).*\\.json$"));
    const qsizetype firstDot = q.indexOf(u'.');
    const qsizetype lastDot = q.lastIndexOf(u'.');
    const bool dotted = firstDot >= 0;
    // "secrets.prod.yaml" gives "secrets" here and "yaml" below. In a name without a dot lastDot
    // is -1, so both parts are the whole name.
    const QStringView firstPart = q.first(dotted ? firstDot : q.size());
    const QStringView lastPart = q.sliced(lastDot + 1);
    const auto isMarker = [](QStringView part) { return kExampleMarkers.contains(part); };
    // Each pattern is tried only when the name holds its fixed text, which every match needs.
    if (secretNames.contains(q)) return true;
    // The answer is final either way: ".env.local" is a secret, ".env.example" is not.
    if (q.startsWith(QLatin1String(".env")) && matches(environment, q)) return !endsWithAny(q, kExampleEndings);
    // Covers the reversed form: "prod.env" is a secret, "example.env" is not.
    if (dotted && lastPart == QLatin1String("env")) return !isMarker(firstPart);
    // The pattern has no end anchor, so "id_rsa_work" counts as well. The ".pub" half of a key
    // pair is meant to be shared and does not.
    if ((q.startsWith(QLatin1String("id_")) || q.startsWith(QLatin1String("ssh_host_"))) && matches(sshKey, q))
        return !q.endsWith(QLatin1String(".pub"));
    if (q.startsWith(u'.') && q.endsWith(QLatin1String("_history")) && matches(history, q)) return true;
    // Catches names with something after the extension, such as "terraform.tfstate.backup", but
    // not "prod.tfvars.example". A plain "prod.tfvars" is left to the key extensions at the end.
    if ((q.contains(QLatin1String(".tfstate.")) || q.contains(QLatin1String(".tfvars."))) && matches(infrastructure, q))
        return !isMarker(lastPart);
    // The prefix test is wider than the pattern: "services.json" passes it but fails the match and
    // goes on to the rules below.
    if (q.endsWith(QLatin1String(".json")) &&
        (q.startsWith(QLatin1String("client_secret")) || q.startsWith(QLatin1String("service"))) && matches(cloud, q))
        return true;
    // "secrets" and "secrets.yaml" are secrets. "secrets.cpp" is not, as its extension is no
    // configuration format, nor is "secrets.example.yaml", because of its marker part.
    if (secretWords.contains(firstPart)) {
        if (dotted && !configs.contains(lastPart)) return false;
        for (const QStringView part : q.tokenize(u'.'))
            if (isMarker(part)) return false;
        return true;
    }
    // The extension of a name already in lower case.
    return lastDot > 0 && keys.contains(lastPart);
}

bool isPathSeparator(QChar c) { return c == u'/' || c == u'\\'; }

// The last non-empty segment of path before `end`, "/" and "\" both separating; `end` moves to
// the segment's start.
QStringView segmentBefore(QStringView path, qsizetype& end) {
    while (end > 0 && isPathSeparator(path[end - 1])) --end;
    // For "a/b//" the trailing separators are skipped, "b" is returned and end becomes 2; a second
    // call with that end returns "a". When nothing but separators is left, the segment is empty.
    qsizetype start = end;
    while (start > 0 && !isPathSeparator(path[start - 1])) --start;
    const QStringView segment = path.sliced(start, end - start);
    end = start;
    return segment;
}

}  // namespace

// The temporary LowerCase lives until the whole expression is evaluated, so its view stays valid
// during the call.
bool isSecretName(const QString& baseName) { return isSecretLowerName(LowerCase(baseName).view()); }

bool isSecretPath(const QString& path) {
    // Carried from one segmentBefore() call to the next, so the second call yields the folder that
    // holds the last segment.
    qsizetype end = path.size();
    const QStringView last = segmentBefore(path, end);
    if (last.isEmpty()) return false;
    const LowerCase lowerLast(last);
    if (isSecretLowerName(lowerLast.view())) return true;
    // This name is too common to be a secret by itself, so the folder decides:
    // ".docker/config.json" is one, "src/config.json" is not.
    if (lowerLast.view() != QLatin1String("config.json")) return false;
    const QStringView parent = segmentBefore(path, end);
    return !parent.isEmpty() && LowerCase(parent).view() == QLatin1String(".docker");
}

std::optional<QString> classifyForReading(const QString& path) {
    static const QSet<QStringView> binaries = viewSetOf(binaryExtensions());
    // Asked first because some extensions are in both lists: "release.jks" is reported as
    // "secret", not "binary".
    if (isSecretPath(path)) return QStringLiteral("secret");
    const QStringView view(path);
    // Trailing separators are not skipped here, unlike in segmentBefore(): "icons.png/" has an
    // empty base name and is not classed as binary.
    qsizetype nameStart = view.size();
    while (nameStart > 0 && !isPathSeparator(view[nameStart - 1])) --nameStart;
    const QStringView baseName = view.sliced(nameStart);
    const qsizetype dot = baseName.lastIndexOf(u'.');
    // A leading dot does not start an extension, so a file named just ".png" is not binary.
    if (dot > 0 && binaries.contains(LowerCase(baseName.sliced(dot + 1)).view())) return QStringLiteral("binary");
    return std::nullopt;
}

bool isBundleName(const QString& folderName) {
    static const QSet<QString> bundles = setOf(bundleExtensions());
    // A folder such as "Tools.{0A-1F}" counts by its braced ending, which no entry of the
    // extension list could match.
    static const QRegularExpression braced(QStringLiteral("\\.\\{[0-9A-Fa-f-]+\\}$"));
    if (matches(braced, folderName)) return true;
    const auto extension = extensionAfterDot(folderName);
    return extension && bundles.contains(*extension);
}

// Works from a list of what may be opened, so whatever is unknown counts as risky: "README",
// ".gitignore" and "notes." have no usable extension and return true.
bool isRiskyToOpen(const QString& fileName, bool pythonRule, bool windowsRule) {
    static const QSet<QString> openable = setOf(openableExtensions());
    const qsizetype dot = fileName.lastIndexOf(u'.');
    if (dot <= 0 || dot == fileName.size() - 1) return true;
    const QString extension = fileName.mid(dot + 1).toLower();
    if (!openable.contains(extension)) return true;
    // These pass the openable list but are risky under the Windows rule. With that rule off,
    // "main.py" depends on pythonRule and "tool.js" may be opened.
    if (windowsRule && QStringList{"js", "py", "rb", "php"}.contains(extension)) return true;
    return pythonRule && extension == QLatin1String("py");
}

// Gives nothing when the project folder is not absolute or the cited path is not a plain relative
// one. This is text work on the path: links are not followed, and whether the file exists is not
// asked.
std::optional<EvidenceFile> evidenceFileFor(const QString& projectFolder, const QString& evidencePath, bool windowsForm,
                                            bool pythonRule) {
    static const QRegularExpression driveRoot(QStringLiteral("^[A-Za-z]:\\\\"));
    static const QRegularExpression drivePrefix(QStringLiteral("^[A-Za-z]:"));
    static const QRegularExpression bareDrive(QStringLiteral("^[A-Za-z]:$"));
    static const QRegularExpression control(QStringLiteral("[\\x00-\\x1f]"));
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    const QChar separator = windowsForm ? u'\\' : u'/';

    QString folder = projectFolder.trimmed();
    if (windowsForm) {
        folder.replace(u'/', u'\\');
        // Accepts a drive root such as "C:\" or a network path that starts with two backslashes.
        // "C:work" is refused, since it depends on the drive's current folder.
        if (!matches(driveRoot, folder) && !folder.startsWith(QLatin1String("\\\\"))) return std::nullopt;
    } else if (!folder.startsWith(u'/')) {
        return std::nullopt;
    }
    while (folder.size() >= 2 && folder.endsWith(separator)) folder.chop(1);
    // The loop above cuts "C:\" down to "C:", which Windows reads as the current folder of that
    // drive, so the separator is put back.
    if (windowsForm && matches(bareDrive, folder)) folder += separator;

    const QString path = evidencePath.trimmed();
    // Anything that could name a place of its own is refused, drive prefixes even in the
    // non-Windows form. On Windows a later colon is refused as well, because it can address a
    // named stream of a file.
    if (path.isEmpty() || matches(control, path) || path.startsWith(u'/') || path.startsWith(u'\\') ||
        matches(drivePrefix, path) || (windowsForm && path.contains(u':')))
        return std::nullopt;
    QStringList segments;
    // Both separators split in either form, and empty and "." parts drop out: "./src\\a.cpp"
    // becomes "src" and "a.cpp".
    for (const QString& segment : path.split(separators)) {
        if (segment.isEmpty() || segment == QLatin1String(".")) continue;
        // Refused, not resolved, so the joined path cannot climb out of the project folder by its
        // text.
        if (segment == QLatin1String("..")) return std::nullopt;
        // Windows drops trailing dots and spaces from names, so the name judged here could differ
        // from the one it opens: "run.exe." would reach "run.exe".
        if (windowsForm && (segment.endsWith(u'.') || segment.endsWith(u' '))) return std::nullopt;
        segments << segment;
    }
    if (segments.isEmpty()) return std::nullopt;

    // Adds a separator where the base lacks one, so "C:\" and "/" do not end up with two.
    const auto join = [separator](QString base, const QStringList& parts) {
        for (const QString& part : parts) {
            if (!base.endsWith(separator)) base += separator;
            base += part;
        }
        return base;
    };
    const QStringList parents = segments.mid(0, segments.size() - 1);
    EvidenceFile evidence;
    evidence.absolutePath = join(folder, segments);
    // Goes from the outermost folder inwards and stops at the first bundle. For
    // "Demo.app/Contents/notes.md" i is 0, so the project folder itself is revealed and nothing
    // inside the bundle is opened.
    for (qsizetype i = 0; i < parents.size(); ++i) {
        if (isBundleName(parents[i])) {
            evidence.revealFolder = join(folder, parents.mid(0, i));
            evidence.revealInstead = true;
            return evidence;
        }
    }
    evidence.revealFolder = join(folder, parents);
    // Mind the order of the two flags: this function takes the Windows one first, isRiskyToOpen()
    // takes it last, and the compiler would accept them swapped.
    evidence.revealInstead = isRiskyToOpen(segments.last(), pythonRule, windowsForm);
    return evidence;
}

}  // namespace tarnwell
