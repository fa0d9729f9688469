#pragma once
// The system's side of the analysis screens: the folder dialog, and opening evidence files on
// this computer with the clipboard as the fallback.

#include "app/analysis/project/evidence_files.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class QWidget;

namespace tarnwell {

// The system folder dialog with the confirm label "Choose folder", starting at the folder; none
// when cancelled.
QCoro::Task<std::optional<QString>> chooseFolderWithDialog(QWidget* parent, std::optional<QString> startFolder);

// Checks on the local disk, opens through the desktop services, copies to the clipboard.
EvidenceOpenSeams systemEvidenceOpenSeams();

}  // namespace tarnwell
