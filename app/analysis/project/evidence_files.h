#pragma once
// The files a node of an analysis cites: whether one is still in the project folder, opening it
// with the system (or showing its folder), and shortening its path for a narrow row.

#include "app/analysis/project/file_classification.h"
#include "app/analysis/project/project_file_system.h"

#include <QHash>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace tarnwell {

// Items of a JSON list that are texts not blank after trimming, untrimmed, in order; anything
// else gives an empty list.
QStringList parseEvidenceList(const std::optional<QString>& attribute);

enum class EvidenceFileState { present, missing, outside };
QString name(EvidenceFileState state);

// Links followed; a file whose real place is not inside the folder's real place is outside.
QCoro::Task<EvidenceFileState> checkEvidenceFile(std::shared_ptr<ProjectFileSystem> fileSystem, QString root,
                                                 QString path);

// At most budget characters when it can be made so: the home as "~", middle parts as "…", then a
// middle ellipsis.
QString shortenPath(const QString& path, const QString& home, qsizetype budget);

// What opening an evidence file needs from the system.
struct EvidenceOpenSeams {
    std::function<QCoro::Task<EvidenceFileState>(QString root, QString path)> check;
    // Links resolved; used to judge what the file really is.
    std::function<QCoro::Task<QString>(QString path)> realPath;
    // True when something opened it; throws when the request fails.
    std::function<QCoro::Task<bool>(QUrl url)> openUrl;
    std::function<void(const QString& text)> copyToClipboard;
    bool pythonRule = false;
    bool windowsRule = false;
};

// The evidence section's problem text per entry while it is shown.
class EvidenceSectionState {
public:
    explicit EvidenceSectionState(EvidenceOpenSeams seams) : seams_(std::move(seams)) {}

    QCoro::Task<> open(QString entry, QString projectFolder, EvidenceFile file);

    QString problem(const QString& entry) const { return problems_.value(entry); }
    // Answers that arrive after this change nothing.
    void hide() { *shown_ = false; }

private:
    EvidenceOpenSeams seams_;
    QHash<QString, QString> problems_;
    std::shared_ptr<bool> shown_ = std::make_shared<bool>(true);
};

}  // namespace tarnwell
