// Workspace detection: declared workspaces of five manifest formats, the folder heuristic, and both
// steps of turning member globs into patterns.

#include "app/analysis/project/workspace_detection.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using Sources = QList<std::pair<QString, qint64>>;

// The pattern is built from the normalised text, not from the raw glob, so each row checks the two
// steps in the order they depend on each other.
TEST(WorkspaceGlobs, NormaliseAndConvert) {
    struct Case {
        const char* glob;
        const char* normalized;
        const char* pattern;
    };
    // A single star stays within one path segment, while a double star also takes the slash beside
    // it into an optional group, so it can stand for no folder at all. Other characters with a
    // meaning in regular expressions are escaped, which makes "?" and "[ab]" literal here. In the
    // padded row the spaces, the repeated "./" and the closing slashes go and the backslash
    // becomes a slash, leaving "crates/core".
    const Case cases[] = {
        {"packages/*", "packages/*", "^packages/[^/]*$"},
        {"packages/**", "packages/**", "^packages(/.*)?$"},
        {"**/app", "**/app", "^(.*/)?app$"},
        {"apps/*/web", "apps/*/web", "^apps/[^/]*/web$"},
        {" ./././crates\\core// ", "crates/core", "^crates/core$"},
        {"a/**/b", "a/**/b", "^a(/.*)?/b$"},
        {"**", "**", "^.*$"},
        {"lib.v2+", "lib.v2+", "^lib\\.v2\\+$"},
        {"x?/[ab]", "x?/[ab]", "^x\\?/\\[ab\\]$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.glob);
        const QString normalized = normalizeWorkspaceGlob(c.glob);
        EXPECT_EQ(normalized, c.normalized);
        EXPECT_EQ(globToRegExp(normalized), c.pattern);
    }
    // A glob that names the root itself is reduced to nothing, with or without the slash.
    EXPECT_EQ(normalizeWorkspaceGlob("."), "");
    EXPECT_EQ(normalizeWorkspaceGlob("./"), "");

    struct Match {
        const char* glob;
        const char* path;
        bool matches;
    };
    const Match matches[] = {
        {"packages/**", "packages", true},  {"packages/**", "packages/a/b", true}, {"packages/*", "packages/a/b", false},
        {"**/app", "app", true},           {"**/app", "x/y/app", true},          {"apps/*", "apps/web/src", false},
        {"Packages/*", "packages/a", false},
    };
    for (const Match& m : matches) {
        const QRegularExpression pattern(globToRegExp(m.glob));
        EXPECT_EQ(pattern.match(m.path).hasMatch(), m.matches) << m.glob << " " << m.path;
    }
}

TEST(WorkspaceDeclarations, YamlListsUnderATopLevelKey) {
    // Mixes plain, double-quoted and single-quoted items with comments and a blank line. The next
    // top-level key ends the list, so "not/this" must stay out.
    const QString pubspec = "name: app\nworkspace:   # members\n  - packages/app\n\n  # a comment\n  - \"packages/core\"\n"
                            "  - 'tools/x' # trailing\nenvironment:\n  - not/this\n";
    EXPECT_EQ(yamlListUnderKey(pubspec, "workspace"), (QStringList{"packages/app", "packages/core", "tools/x"}));
    // No value means that no block list was declared under the key, which differs from a declared
    // but empty one. An inline list in brackets counts as not declared.
    EXPECT_EQ(yamlListUnderKey("workspace: [a, b]\n", "workspace"), std::nullopt);
    EXPECT_EQ(yamlListUnderKey("name: x\n", "workspace"), std::nullopt);
    EXPECT_EQ(yamlListUnderKey("packages:\nname: x\n", "packages"), QStringList{});
    // The line "b: c" ends the list although it is indented, so "d" is not collected.
    EXPECT_EQ(yamlListUnderKey("packages:\n  - a\n  b: c\n  - d\n", "packages"), QStringList{"a"});
    EXPECT_EQ(yamlListUnderKey("a.b:\n  - x\n", "a.b"), QStringList{"x"});
    // The dot in the key is taken literally. As a regular expression "a.b" would also find "axb".
    EXPECT_EQ(yamlListUnderKey("axb:\n  - x\n", "a.b"), std::nullopt);
}

TEST(WorkspaceDeclarations, PackageJsonTakesAListOrAnObjectWithPackages) {
    struct Case {
        const char* text;
        std::optional<QStringList> globs;
    };
    // Entries that are not strings are skipped without spoiling the rest, as the 3 in the first
    // row shows. A wrong shape gives no value instead of an empty list: a top-level "packages"
    // key, a string where a list belongs, an array as the document, or text that is not JSON.
    const Case cases[] = {
        {R"({"workspaces": ["apps/*", 3, "libs/*"]})", QStringList{"apps/*", "libs/*"}},
        {R"({"workspaces": {"packages": ["apps/*"], "nohoist": ["x"]}})", QStringList{"apps/*"}},
        {R"({"packages": ["apps/*"]})", std::nullopt},
        {R"({"workspaces": "apps/*"})", std::nullopt},
        {R"({"workspaces": {"packages": "apps/*"}})", std::nullopt},
        {R"(["apps/*"])", std::nullopt},
        {"{not json", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(packageJsonWorkspaces(c.text), c.globs) << c.text;
}

TEST(WorkspaceDeclarations, CargoWorkspaceSectionOnly) {
    // The section header may be indented and carry a comment, and the array may span lines and end
    // in a comma. Excludes come after the members with "!" in front, so one list carries both. The
    // "members" of the later section must not leak in.
    const QString cargo = "[package]\nname = \"x\"\n\n  [workspace]  # all crates\nmembers = [\n  \"crates/*\",\n  'tools/cli',\n]\n"
                          "exclude = [\"crates/old\"]\n[package.metadata]\nmembers = [\"nope\"]\n";
    EXPECT_EQ(cargoWorkspaceMembers(cargo), (QStringList{"crates/*", "tools/cli", "!crates/old"}));
    // A workspace section without members is still a declaration and gives an empty list. A
    // section whose name merely begins with "workspace." is not one and gives no value.
    EXPECT_EQ(cargoWorkspaceMembers("[workspace]\nresolver = \"2\"\n"), QStringList{});
    EXPECT_EQ(cargoWorkspaceMembers("[workspace.package]\nmembers = [\"a\"]\n"), std::nullopt);
    EXPECT_EQ(cargoWorkspaceMembers("[workspace]\n[workspace.dependencies]\nmembers = [\"a\"]\n"), QStringList{});
}

TEST(WorkspaceDeclarations, GoWorkBlocksBeforeSingleUses) {
    // The single use stands first in the text but comes last in the result. Comments and blank
    // lines inside the block are dropped, while the leading "./" is still there after this step.
    const QString work = "go 1.22\nuse ./tools\nuse (\n  ./api // the api\n  ./web\n\n)\n";
    EXPECT_EQ(goWorkUses(work), (QStringList{"./api", "./web", "./tools"}));
    // Unlike the other readers, this one answers a file without any uses with an empty list.
    EXPECT_EQ(goWorkUses("go 1.22\n"), QStringList{});
}

TEST(WorkspaceDetection, DeclaredAndHeuristicProjects) {
    struct Case {
        const char* name;
        QStringList manifests;
        RootManifestTexts texts;
        // Pairs a folder with a count. A project's expected number is the sum over its own folder
        // and those below it.
        Sources sources;
        QList<WorkspaceProject> projects;
    };
    // Projects come out by falling count, and equal counts by path, so "client" precedes "server"
    // at 1 each although its manifest is listed later. A nested project adds to the outer one:
    // "packages/a" gets 1 + 2 = 3. Folders without sources do not count, which leaves the second
    // row with a single declared project and therefore an empty answer. Without a declaration, one
    // sub-project is enough only beside a root manifest. The depth limit applies to the heuristic,
    // not to declared members.
    const Case cases[] = {
        {"pub workspace, more sources first",
         {"pubspec.yaml", "packages/app/pubspec.yaml", "packages/core/pubspec.yaml"},
         {{"pubspec.yaml", "workspace:\n  - packages/app\n  - packages/core\n"}},
         {{"packages/app/lib", 2}, {"packages/core/lib", 5}},
         {{"packages/core", "pubspec.yaml", 5}, {"packages/app", "pubspec.yaml", 2}}},
        {"declared workspace with one project answers none and skips the heuristic",
         {"pubspec.yaml", "packages/app/pubspec.yaml", "packages/core/pubspec.yaml", "server/go.mod"},
         {{"pubspec.yaml", "workspace:\n  - packages/app\n  - packages/core\n"}},
         {{"packages/app/lib", 2}, {"server", 4}},
         {}},
        {"npm workspaces object with packages",
         {"package.json", "apps/web/package.json", "apps/api/package.json", "apps/web/src/package.json"},
         {{"package.json", R"({"workspaces": {"packages": ["apps/*"]}})"}},
         {{"apps/web/src", 3}, {"apps/api", 1}},
         {{"apps/web", "package.json", 3}, {"apps/api", "package.json", 1}}},
        {"pnpm excludes",
         {"package.json", "packages/a/package.json", "packages/b/package.json", "packages/legacy/package.json"},
         {{"pnpm-workspace.yaml", "packages:\n  - packages/*\n  - '!packages/legacy'\n"}},
         {{"packages/a", 1}, {"packages/b", 1}, {"packages/legacy", 9}},
         {{"packages/a", "package.json", 1}, {"packages/b", "package.json", 1}}},
        {"cargo members and exclude",
         {"Cargo.toml", "crates/a/Cargo.toml", "crates/old/Cargo.toml", "crates/b/Cargo.toml"},
         {{"Cargo.toml", "[workspace]\nmembers = [\"crates/*\"]\nexclude = [\"crates/old\"]\n[package]\nname=\"x\"\n"}},
         {{"crates/a/src", 2}, {"crates/b/src", 2}, {"crates/old/src", 5}},
         {{"crates/a", "Cargo.toml", 2}, {"crates/b", "Cargo.toml", 2}}},
        {"go.work members, four levels deep allowed",
         {"go.work", "api/go.mod", "web/go.mod", "x/y/z/tools/go.mod"},
         {{"go.work", "use (\n ./api\n ./web // ui\n)\nuse ./x/y/z/tools\n"}},
         {{"api", 1}, {"web", 1}, {"x/y/z/tools", 1}},
         {{"api", "go.mod", 1}, {"web", "go.mod", 1}, {"x/y/z/tools", "go.mod", 1}}},
        {"heuristic: root and two sub-projects",
         {"package.json", "server/package.json", "client/package.json"},
         {},
         {{"server/src", 3}, {"client/src", 4}},
         {{"client", "package.json", 4}, {"server", "package.json", 3}}},
        {"heuristic: root and one sub-project",
         {"package.json", "server/package.json"},
         {},
         {{"server/src", 3}},
         {{"server", "package.json", 3}}},
        {"heuristic: one sub-project without a root manifest is one project",
         {"server/package.json"},
         {},
         {{"server/src", 3}},
         {}},
        {"platform folders of an app are not projects",
         {"pubspec.yaml", "android/build.gradle", "ios/Podfile", "Web/package.json"},
         {},
         {{"android/app", 3}, {"ios/Runner", 2}, {"Web", 1}, {"lib", 9}},
         {}},
        {"vendor, example and hidden folders never give projects",
         {"a/package.json", "examples/x/package.json", "third_party/y/Cargo.toml", ".tools/z/go.mod", "b/package.json"},
         {},
         {{"a", 1}, {"examples/x", 1}, {"third_party/y", 1}, {".tools/z", 1}},
         {}},
        {"four levels deep is not a heuristic candidate",
         {"a/b/c/d/package.json", "x/package.json", "y/package.json"},
         {},
         {{"a/b/c/d", 5}, {"x", 1}, {"y", 1}},
         {{"x", "package.json", 1}, {"y", "package.json", 1}}},
        {"nested projects fold into the outer one",
         {"packages/a/package.json", "packages/a/tools/package.json", "packages/b/package.json"},
         {},
         {{"packages/a", 1}, {"packages/a/tools", 2}, {"packages/b", 1}},
         {{"packages/a", "package.json", 3}, {"packages/b", "package.json", 1}}},
        {"non-project manifests in any letter case",
         {"a/Dockerfile", "b/MAKEFILE", "c/tsconfig.json"},
         {},
         {{"a", 1}, {"b", 1}, {"c", 1}},
         {}},
        {"a declared workspace without candidates falls back to the heuristic",
         {"package.json", "server/package.json", "client/package.json"},
         {{"package.json", R"({"workspaces": ["packages/*"]})"}},
         {{"server", 1}, {"client", 1}},
         {{"client", "package.json", 1}, {"server", "package.json", 1}}},
    };
    // The case name goes into the trace because the rows share one assertion, which could not tell
    // them apart on failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detectWorkspaceProjects(c.manifests, c.texts, c.sources), c.projects);
    }
}

TEST(WorkspaceDetection, ThousandsOfPathologicalGlobsEndWithoutMatching) {
    QStringList globs;
    // Gives 3,000 globs with ten different texts, of 20 to 29 "*a" pairs and a final "b". A
    // backtracking matcher can split a long run of "a" among that many stars in a vast number of
    // ways before it gives up, so the test ends in reasonable time only if that work is kept in
    // bounds.
    for (int i = 0; i < 3'000; ++i) globs << QStringLiteral("\"%1b\"").arg(QString("*a").repeated(20 + i % 10));
    const QString packageJson = QStringLiteral("{\"workspaces\": [%1]}").arg(globs.join(u','));
    const QString longName(250, u'a');
    const QStringList manifests = {"package.json", longName + "/package.json", longName + "/x/package.json"};
    // The inner folder has a manifest too and folds into the outer one, hence the expected count
    // of 1 + 1 = 2.
    const Sources sources = {{longName, 1}, {longName + "/x", 1}};
    // Nothing matches a glob ending in "b"; the heuristic then finds the one folder with the root.
    EXPECT_EQ(detectWorkspaceProjects(manifests, {{"package.json", packageJson}}, sources),
              (QList<WorkspaceProject>{{longName, "package.json", 2}}));
}

}  // namespace
}  // namespace tarnwell
