// Classification of project files by name: extensions and languages, manifests, secrets before
// binaries, bundles, and where an evidence path leads.

#include "app/analysis/project/file_classification.h"

#include <gtest/gtest.h>

#include <QSet>

namespace tarnwell {
namespace {

// The sizes are fixed numbers, so adding or dropping a table entry fails here until the count
// beside its name is changed too. The 154 and the 29 are used again in the test of the openable
// extensions and have to move with them.
TEST(FileClassification, TablesHoldTheirEntriesWithoutRepeats) {
    struct Case {
        const char* table;
        QStringList entries;
        qsizetype size;
    };
    // The language table holds rows rather than plain strings, so its extensions are pulled out
    // first and can go through the same checks as the other lists.
    QStringList languageExtensions;
    for (const LanguageRow& row : languageTable()) languageExtensions << row.extension;
    const Case cases[] = {
        {"languages", languageExtensions, 154},       {"manifests", manifestNames(), 26},
        {"binary", binaryExtensions(), 66},           {"ignored folders", ignoredFolderNames(), 32},
        {"secret names", secretFileNames(), 27},      {"configuration", configExtensions(), 14},
        {"key", keyExtensions(), 22},                 {"script", scriptExtensions(), 29},
        {"bundle", bundleExtensions(), 59},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        EXPECT_EQ(c.entries.size(), c.size);
        // A set drops repeats, so its size matches the expected one only if no entry occurs twice.
        EXPECT_EQ(QSet<QString>(c.entries.begin(), c.entries.end()).size(), c.size);
        // Entries have to be stored in lower case: names such as Main.JAVA, x.H and .NPMRC are
        // expected to match them further down.
        for (const QString& entry : c.entries) EXPECT_EQ(entry, entry.toLower());
    }
    // The two ends pin the order of the rows, which carries over to the openable extensions, where
    // "dart" also comes first.
    EXPECT_EQ(languageTable().first().extension, "dart");
    EXPECT_EQ(languageTable().last().language, "SVG");
}

// The order matters as well as the content: table rows first, in table order, with the script
// extensions taken out, then nine extras. "svg" is missing although it is a table row, while "py"
// stays, because its risk depends on a flag given to isRiskyToOpen.
TEST(FileClassification, OpenableExtensionsAreTheTableWithoutScriptsThenTheExtras) {
    const QStringList& openable = openableExtensions();
    EXPECT_EQ(openable.first(), "dart");
    EXPECT_FALSE(openable.contains("sh"));
    EXPECT_FALSE(openable.contains("svg"));
    EXPECT_TRUE(openable.contains("py"));
    EXPECT_EQ(openable.mid(openable.size() - 9),
              (QStringList{"markdown", "rst", "adoc", "ini", "cfg", "conf", "properties", "lock", "gradle"}));
    // 154 - 29 + 9 = 134 holds only while each script extension is also a row of the language
    // table; a script extension without a row would take nothing away and leave the list longer.
    EXPECT_EQ(openable.size(), 154 - 29 + 9);
}

// Only the part after the last dot counts, so archive.tar.gz gives "gz". A dot at the very start
// (.gitignore) or the very end ("name.") gives no extension, and such names fall back to "Other".
// A known language need not be source: Markdown and JSON have a name but isSource is false.
TEST(FileClassification, ExtensionAndLanguageOfNames) {
    struct Case {
        const char* name;
        const char* extension;
        const char* language;
        bool source;
    };
    const Case cases[] = {
        {".gitignore", "", "Other", false}, {"Makefile", "", "Other", false},  {"README", "", "Other", false},
        {"archive.tar.gz", "gz", "Other", false}, {"Main.JAVA", "java", "Java", true}, {"name.", "", "Other", false},
        {"a.tsx", "tsx", "TypeScript", true}, {"x.H", "h", "C/C++ header", true}, {"notes.md", "md", "Markdown", false},
        {"data.json", "json", "JSON", false}, {"run.S", "s", "Assembly", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileExtension(c.name), c.extension);
        const LanguageRow row = languageOfFileName(c.name);
        EXPECT_EQ(row.language, c.language);
        EXPECT_EQ(row.isSource, c.source);
    }
}

TEST(FileClassification, ManifestNames) {
    const QStringList manifests = {"CMakeLists.txt", "Cargo.toml", "App.csproj", "x.sln", "Dockerfile", "my.gemspec",
                                   "Package.swift"};
    // "sln" and "csproj" have no dot, so they are whole names and not extensions; x.sln and
    // App.csproj above do match. Lock files are refused although Cargo.toml is a manifest.
    const QStringList others = {"sln", "csproj", "cargo.lock", "package-lock.json", "README.md"};
    for (const QString& name : manifests) EXPECT_TRUE(isManifestName(name)) << name.toStdString();
    for (const QString& name : others) EXPECT_FALSE(isManifestName(name)) << name.toStdString();
}

TEST(FileClassification, SecretNamesFollowTheRulesInOrder) {
    const QStringList secret = {".env", ".env.local", ".envrc", "prod.env", "id_rsa", "ssh_host_ed25519_key",
                                ".bash_history", "secrets.yaml", "credentials", "terraform.tfstate", "prod.tfvars",
                                "terraform.tfstate.backup", "client_secret.json", "service-account-prod.json",
                                ".NPMRC", "server.pem", "Secret", "wp-config.php", "app.kdbx", "secret.env"};
    // Words that mark a sample (example, sample, template, dist) outrank the secret rules, so
    // .env.local is secret but .env.dist is not. id_rsa.pub is the public half of a key pair, and
    // environment.ts merely starts with the same letters as "env".
    const QStringList notSecret = {".env.example", ".env.sample", "example.env", "id_rsa.pub", "secrets.yaml.example",
                                   "secrets.md", "x.tfvars.example", "config.json", "environment.ts", "README",
                                   "secrets.template.yaml", "sample.env", ".env.dist"};
    for (const QString& name : secret) EXPECT_TRUE(isSecretName(name)) << name.toStdString();
    for (const QString& name : notSecret) EXPECT_FALSE(isSecretName(name)) << name.toStdString();
}

TEST(FileClassification, ReadingClassOfPaths) {
    struct Case {
        const char* path;
        std::optional<QString> reason;
    };
    // No reason means that the file may be read. config.json alone is harmless and becomes secret
    // only inside a .docker folder, so the whole path has to be passed, not just the name; that
    // rule also has to hold with backslashes and with other letter case.
    const Case cases[] = {
        {"photo.png", QStringLiteral("binary")},
        {"src/.npmrc", QStringLiteral("secret")},
        {"server.pem", QStringLiteral("secret")},
        {"keys/release.keystore", QStringLiteral("secret")},
        {"home/.docker/config.json", QStringLiteral("secret")},
        {"home\\.Docker\\Config.json", QStringLiteral("secret")},
        {"config.json", std::nullopt},
        {"src/main.c", std::nullopt},
        {"", std::nullopt},
        {"lib/x.SO", QStringLiteral("binary")},
    };
    for (const Case& c : cases) EXPECT_EQ(classifyForReading(c.path), c.reason) << c.path;
}

TEST(FileClassification, BundlesAndRiskyFiles) {
    EXPECT_TRUE(isBundleName("App.xcodeproj"));
    EXPECT_TRUE(isBundleName("Thing.{1234-ABCD}"));
    // A bundle needs a name before its extension, so ".app" on its own is an ordinary dot name.
    EXPECT_FALSE(isBundleName(".app"));
    EXPECT_FALSE(isBundleName("src"));
    struct Case {
        const char* name;
        bool python;
        bool windows;
        bool risky;
    };
    // The flags come in the order python, windows. They change the answer for the same name:
    // tool.py is risky only with the first set, app.js only with the second. A name without an
    // extension (README, .env, "x.") is risky whatever the flags are.
    const Case cases[] = {
        {"main.c", false, false, false}, {"run.sh", false, false, true}, {"README", false, false, true},
        {".env", false, false, true},    {"x.", false, false, true},     {"tool.py", true, false, true},
        {"tool.py", false, false, false}, {"app.js", false, true, true}, {"app.js", false, false, false},
        {"notes.markdown", false, false, false}, {"a.exe", false, false, true},
    };
    for (const Case& c : cases) EXPECT_EQ(isRiskyToOpen(c.name, c.python, c.windows), c.risky) << c.name;
}

TEST(FileClassification, EvidenceFileInBothForms) {
    struct Case {
        const char* folder;
        const char* path;
        bool windows;
        std::optional<EvidenceFile> expected;
    };
    // A path inside a bundle reveals the folder that holds the bundle, so
    // App.xcodeproj/project.pbxproj leads to /home/u/proj and not into the bundle. A script such
    // as run.sh keeps its own folder but is revealed instead of opened. Paths that step up, are
    // absolute, are empty or contain a tab give nothing, and neither does a folder that is not
    // absolute for the chosen platform, such as /p with windows set.
    const Case cases[] = {
        {"/home/u/proj/", "src/main.c", false, EvidenceFile{"/home/u/proj/src/main.c", "/home/u/proj/src", false}},
        {"/home/u/proj", "App.xcodeproj/project.pbxproj", false,
         EvidenceFile{"/home/u/proj/App.xcodeproj/project.pbxproj", "/home/u/proj", true}},
        {"/p", "tools/run.sh", false, EvidenceFile{"/p/tools/run.sh", "/p/tools", true}},
        {"/p", "tool.py", false, EvidenceFile{"/p/tool.py", "/p", false}},
        {"/", "a//./b.c", false, EvidenceFile{"/a/b.c", "/a", false}},
        {"/p", "../x.c", false, std::nullopt},
        {"/p", "/etc/passwd", false, std::nullopt},
        {"/p", "a\tb.c", false, std::nullopt},
        {"relative", "a.c", false, std::nullopt},
        {"/p", "", false, std::nullopt},
        {"C:/work/", "src\\main.c", true, EvidenceFile{"C:\\work\\src\\main.c", "C:\\work\\src", false}},
        {"C:\\", "a.c", true, EvidenceFile{"C:\\a.c", "C:\\", false}},
        {"\\\\server\\share", "a.c", true, EvidenceFile{"\\\\server\\share\\a.c", "\\\\server\\share", false}},
        {"C:\\w", "app.js", true, EvidenceFile{"C:\\w\\app.js", "C:\\w", true}},
        {"C:\\w", "a:b.c", true, std::nullopt},
        {"C:\\w", "dir./a.c", true, std::nullopt},
        {"/w", "C:x", false, std::nullopt},
        {"/p", "src/Main.c", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " | " + c.path);
        const auto evidence = evidenceFileFor(c.folder, c.path, c.windows);
        // ASSERT leaves the test at once, so when evidence is present below, the expected value is
        // known to be present too and can be dereferenced.
        ASSERT_EQ(evidence.has_value(), c.expected.has_value());
        if (evidence) {
            EXPECT_EQ(evidence->absolutePath, c.expected->absolutePath);
            EXPECT_EQ(evidence->revealFolder, c.expected->revealFolder);
            EXPECT_EQ(evidence->revealInstead, c.expected->revealInstead);
        }
    }
}

}  // namespace
}  // namespace tarnwell
