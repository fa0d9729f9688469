/*
 * Shows the cited files of a node as a column of tiles and opens one on request. The section
 * parses the attribute into paths once, and rebuild makes a tile for each path from the folder and
 * the problem text the state holds for it. A click travels from the tile's openRequested signal to
 * open, which awaits the state and then rebuilds the rows, so a new problem appears under its
 * file. The tiles hold no result themselves; what must outlast a rebuild lives in the state.
 */
#include "app/analysis/ui/evidence_section_widget.h"

#include "app/analysis/ui/path_fitting.h"
#include "app/core/async.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/themed_icon.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

constexpr int kRowHeight = 40;
// Equals the 16 pixel icon plus the 6 pixel spacing of the row, so a problem text starts right
// under the path. Change the three together.
constexpr int kProblemIndent = 22;

QLabel* colouredLabel(const QString& text, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

}  // namespace

EvidenceFileTile::EvidenceFileTile(QString path, std::optional<EvidenceFile> file, bool openable, QString problem,
                                   QWidget* parent)
    : QWidget(parent), path_(std::move(path)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    auto* mark = new QLabel(this);
    setIconPixmap(mark, QStringLiteral("description"), 16, QPalette::WindowText);
    line->addWidget(mark);
    pathLabel_ = new QLabel(this);
    pathLabel_->setObjectName(QStringLiteral("evidence-path"));
    pathLabel_->setToolTip(path_);
    pathLabel_->setAccessibleName(QStringLiteral("Evidence file") + QStringLiteral(": ") + path_);
    pathLabel_->setMinimumWidth(1);
    // The label's own text must not set its width: fitPath writes a text cut to the current width,
    // and a size hint taken from it would keep the tile from shrinking.
    pathLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(pathLabel_, 1);
    if (openable) {
        const bool reveal = file && file->revealInstead;
        button_ = new QToolButton(this);
        button_->setObjectName(QStringLiteral("evidence-open"));
        button_->setIconSize(QSize(18, 18));
        setIconOnly(button_, reveal ? QStringLiteral("folder_open") : QStringLiteral("open_in_new"),
                    reveal ? QStringLiteral("Show in folder") : QStringLiteral("Open file"));
        // The button can be shown without a file to open, as when the project folder is not known;
        // it is then disabled and gets no connection.
        button_->setEnabled(file.has_value());
        if (file) connect(button_, &QToolButton::clicked, this, [this, chosen = *file] { Q_EMIT openRequested(chosen); });
        line->addWidget(button_);
    }
    auto* row = new QWidget(this);
    row->setMinimumHeight(kRowHeight);
    row->setLayout(line);
    column->addWidget(row);
    if (!problem.isEmpty()) {
        auto* note = colouredLabel(problem, errorColour(palette()), this);
        note->setObjectName(QStringLiteral("evidence-problem"));
        note->setContentsMargins(kProblemIndent, 0, 0, 0);
        column->addWidget(note);
    }
    fitPath();
}

void EvidenceFileTile::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitPath();
}

void EvidenceFileTile::fitPath() {
    // A label of width 0 or 1 has no usable room yet, so the path is treated as unlimited. The
    // value 1e9 still fits the int that elidedText takes.
    const qreal width = pathLabel_->width() > 1 ? pathLabel_->width() : 1e9;
    const QString fitted = fitPathToWidth(path_, QString(), pathLabel_->font(), layoutDirection(), width);
    // The fitted path may still be too wide, so the end is cut as a last resort. The tooltip keeps
    // the whole path.
    pathLabel_->setText(pathLabel_->fontMetrics().elidedText(fitted, Qt::ElideRight, int(width)));
}

EvidenceSectionWidget::EvidenceSectionWidget(const std::optional<QString>& evidenceAttribute,
                                             const std::optional<QString>& projectFolder, EvidenceOpenSeams seams,
                                             QWidget* parent)
    : QWidget(parent),
      paths_(parseEvidenceList(evidenceAttribute)),
      state_(std::make_unique<EvidenceSectionState>(std::move(seams))) {
    setObjectName(QStringLiteral("node-evidence-section"));
    // Only an absolute folder places a plain relative name under it.
    if (projectFolder && evidenceFileFor(*projectFolder, QStringLiteral("a.txt"), false)) folder_ = projectFolder;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    rebuild();
    setVisible(!paths_.isEmpty());
}

EvidenceSectionWidget::~EvidenceSectionWidget() { state_->hide(); }

void EvidenceSectionWidget::rebuild() {
    // The old rows may be inside the click that asked for this.
    if (rows_) {
        layout()->removeWidget(rows_);
        // deleteLater waits for the event loop, so the old rows are hidden at once to keep them
        // from showing beside the new ones.
        rows_->hide();
        rows_->deleteLater();
    }
    rows_ = new QWidget(this);
    auto* column = new QVBoxLayout(rows_);
    column->setContentsMargins(0, 0, 0, 0);
    if (!paths_.isEmpty()) {
        auto* title = new QLabel(QStringLiteral("Evidence").toUpper(), rows_);
        title->setObjectName(QStringLiteral("node-evidence-title"));
        column->addWidget(title);
    }
    for (const QString& path : std::as_const(paths_)) {
        const std::optional<EvidenceFile> file =
            folder_ ? evidenceFileFor(*folder_, path, false, true) : std::optional<EvidenceFile>();
        // Tried against the root folder, so the form of the path alone decides whether a button is
        // offered, whatever the project folder is. With no folder known, such a tile has a
        // disabled button and the reason stands below the rows.
        const bool openable = evidenceFileFor(QStringLiteral("/"), path, false).has_value();
        auto* tile = new EvidenceFileTile(path, file, openable, state_->problem(path), rows_);
        connect(tile, &EvidenceFileTile::openRequested, this,
                [this, path](const EvidenceFile& chosen) { detach(open(path, chosen)); });
        column->addWidget(tile);
    }
    if (!folder_ && !paths_.isEmpty()) {
        auto* reason = colouredLabel(
            QStringLiteral("The project folder is not known on this computer, so the files cannot be opened from here."),
            mutedColour(palette()), rows_);
        reason->setObjectName(QStringLiteral("node-evidence-reason"));
        column->addWidget(reason);
    }
    static_cast<QVBoxLayout*>(layout())->addWidget(rows_);
}

// Takes its arguments by value because the signal's reference ends before the awaited work does.
// Reading *folder_ rests on the tile: its button is connected only when a file was resolved, which
// needs a folder.
QCoro::Task<> EvidenceSectionWidget::open(QString entry, EvidenceFile file) {
    QPointer<EvidenceSectionWidget> self(this);
    EvidenceSectionState* state = state_.get();
    co_await state->open(entry, *folder_, file);
    // The section may have been deleted during the wait, so the guarded pointer is asked before
    // any member is touched.
    if (self) rebuild();
}

}  // namespace tarnwell
