#pragma once
// Read access to one project folder: paths a model or caller gives are turned into places inside
// the folder, and everything outside it, generated or tooling folders, broken links, secret, binary
// and oversized files are refused with texts written for the model.

#include "app/analysis/project/project_file_system.h"
#include "app/core/errors.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace tarnwell {

class ToolSession;

struct SandboxPolicy {
    qint64 maxSearchFileBytes = 131'072;
    qint64 maxReadFileBytes = 2'097'152;
    qint64 defaultReadBudget = 4'194'304;
    qint64 largeReadBudget = 16'777'216;
    qint64 largeProjectSourceFiles = 2'000;
    int listPageSize = 200;
    int maxSearchResults = 60;
    int maxListDepth = 3;
    int maxReadLines = 400;
    int maxReadLineChars = 400;
    std::chrono::milliseconds searchTimeLimit{5'000};
    int maxSearchFiles = 5'000;
    std::chrono::milliseconds countTimeLimit{60'000};
    int maxCountedFiles = 20'000;
};

// The one policy every sandbox follows; its name tables live with the file classification.
const SandboxPolicy& sandboxPolicy();

enum class SandboxRefusal { outsideRoot, deniedPath, secret, binary, tooLarge, budgetExhausted, missing, wrongKind };
QString sandboxRefusalName(SandboxRefusal kind);

class SandboxViolation : public Error {
public:
    SandboxViolation(SandboxRefusal kind, const QString& message, std::optional<QString> hint = std::nullopt);
    SandboxRefusal kind() const { return kind_; }
    const std::optional<QString>& hint() const { return hint_; }
    // "SandboxViolation(<kind>): <message>".
    QString text() const;

private:
    SandboxRefusal kind_;
    std::optional<QString> hint_;
};

struct ResolvedProjectPath {
    QString relativePath;
    QString realPath;
    FsKind kind = FsKind::missing;
};

struct FolderEntry {
    QString name;
    QString relativePath;
    bool isFolder = false;
    bool isLink = false;

    bool operator==(const FolderEntry&) const = default;
};

struct SkippedPath {
    QString path;
    QString reason;

    bool operator==(const SkippedPath&) const = default;
};

struct FolderListing {
    QList<FolderEntry> entries;
    QList<SkippedPath> skipped;
};

// A file (no reason) or a skipped path (with its reason).
struct WalkItem {
    QString relativePath;
    std::optional<QString> reason;

    bool isFile() const { return !reason.has_value(); }
    bool operator==(const WalkItem&) const = default;
};

// Exactly one of the two is present.
struct TextForSearch {
    std::optional<QString> reason;
    std::optional<QString> text;
};

struct LinkInspection {
    bool isFolder = false;
    std::optional<QString> reason;
};

// The normalised project-relative path; throws SandboxViolation.
QString normalizeProjectPath(const QString& path);

// A zero byte among the first 8,192 bytes.
bool isBinaryContent(const QByteArray& bytes);

// The skip reason a refusal counts under when a read is passed over ("unreadable" by default).
QString skipReasonOf(const SandboxViolation& violation, const QString& otherwise = QStringLiteral("unreadable"));

class ProjectSandbox {
public:
    // Throws SandboxViolation when the folder cannot be read or is not a folder.
    static QCoro::Task<std::shared_ptr<ProjectSandbox>> open(QString rootPath,
                                                             std::shared_ptr<ProjectFileSystem> fileSystem);

    const QString& root() const { return root_; }
    const std::shared_ptr<ProjectFileSystem>& fileSystem() const { return fileSystem_; }
    qint64 bytesRead() const { return bytesRead_; }
    qint64 readBudget() const { return readBudget_; }

    QCoro::Task<ResolvedProjectPath> resolve(QString path) const;
    QCoro::Task<std::optional<QString>> readRefusal(ResolvedProjectPath resolved, qint64 limit) const;
    // Never fails on a refusal or a file-system error.
    QCoro::Task<TextForSearch> readTextForSearch(QString path) const;
    QCoro::Task<FolderListing> listFolder(QString path) const;
    QCoro::Task<LinkInspection> inspectLink(QString relativePath) const;
    // Depth first, pre-order; a folder's skipped paths, then its files, then its subfolders. Links
    // to folders are never entered; nothing is listed once the consumer stops.
    QCoro::AsyncGenerator<WalkItem> walk(QString start = QString()) const;

    void raiseBudgetForLargeProject(qint64 sourceFiles);
    // Charges the session's meter and the run's budget; throws budgetExhausted with nothing charged.
    void chargeRead(const ToolSession& session, qint64 bytes);

private:
    ProjectSandbox(QString root, std::shared_ptr<ProjectFileSystem> fileSystem)
        : root_(std::move(root)), fileSystem_(std::move(fileSystem)) {}
    // A path as asked for: normalised, split, refused when it names a generated or tooling folder.
    struct RequestedPath {
        QString relative;
        QStringList segments;
        QString absolute;
    };
    RequestedPath requestedPath(const QString& path) const;
    QString absoluteOf(const QStringList& segments) const;

    QString root_;
    std::shared_ptr<ProjectFileSystem> fileSystem_;
    qint64 bytesRead_ = 0;
    qint64 readBudget_ = sandboxPolicy().defaultReadBudget;
};

}  // namespace tarnwell
