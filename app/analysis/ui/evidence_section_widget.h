#pragma once
// The evidence of an analysed node: one row per cited file, each offering to open the file (or
// its folder) after checking that it is still inside the project folder.

#include "app/analysis/project/evidence_files.h"

#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QToolButton;

namespace tarnwell {

class EvidenceFileTile : public QWidget {
    Q_OBJECT
public:
    EvidenceFileTile(QString path, std::optional<EvidenceFile> file, bool openable, QString problem,
                     QWidget* parent = nullptr);

    QToolButton* openButton() const { return button_; }

Q_SIGNALS:
    void openRequested(const EvidenceFile& file);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitPath();

    QString path_;
    QLabel* pathLabel_ = nullptr;
    QToolButton* button_ = nullptr;
};

// The "Evidence" section; shows nothing when the node cites no file.
class EvidenceSectionWidget : public QWidget {
    Q_OBJECT
public:
    // evidenceAttribute: the node's evidence attribute text; projectFolder: the map's folder here.
    EvidenceSectionWidget(const std::optional<QString>& evidenceAttribute, const std::optional<QString>& projectFolder,
                          EvidenceOpenSeams seams, QWidget* parent = nullptr);
    ~EvidenceSectionWidget() override;

    const EvidenceSectionState& state() const { return *state_; }

private:
    void rebuild();
    QCoro::Task<> open(QString entry, EvidenceFile file);

    QStringList paths_;
    std::optional<QString> folder_;
    std::unique_ptr<EvidenceSectionState> state_;
    QWidget* rows_ = nullptr;
};

}  // namespace tarnwell
