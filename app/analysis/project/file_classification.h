#pragma once
// What a project file is from its name alone: source language, manifest, binary, secret, generated
// folder, and whether the system may open it. Pure; nothing here touches the file system.

#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwell {

struct LanguageRow {
    QString extension;
    bool isSource = false;
    QString language;
};

// The extension table in its fixed order.
const QList<LanguageRow>& languageTable();
// The row of an extension (lower case), or none; a file without a row counts as "Other", not source.
std::optional<LanguageRow> languageOfExtension(const QString& extension);
LanguageRow languageOfFileName(const QString& baseName);

const QStringList& manifestNames();
const QStringList& binaryExtensions();
const QStringList& ignoredFolderNames();
const QStringList& secretFileNames();
const QStringList& configExtensions();
const QStringList& keyExtensions();
const QStringList& scriptExtensions();
const QStringList& openableExtensions();
const QStringList& bundleExtensions();

bool isIgnoredFolderName(const QString& name);
QString fileExtension(const QString& name);
bool isManifestName(const QString& baseName);
bool isSecretName(const QString& baseName);
bool isSecretPath(const QString& path);
// "secret", "binary" or none.
std::optional<QString> classifyForReading(const QString& path);
bool isBundleName(const QString& folderName);
bool isRiskyToOpen(const QString& fileName, bool pythonRule, bool windowsRule);

struct EvidenceFile {
    QString absolutePath;
    QString revealFolder;
    bool revealInstead = false;

    bool operator==(const EvidenceFile&) const = default;
};

std::optional<EvidenceFile> evidenceFileFor(const QString& projectFolder, const QString& evidencePath, bool windowsForm,
                                            bool pythonRule = false);

}  // namespace tarnwell
