/*
 * Loads a map's analysis facts asynchronously and shows them as a column of text lines, staying
 * hidden while there are none. Each change of the map's analysis calls reload(), which starts
 * showFacts() under a new generation number; the latest generation alone may store facts_ and
 * redraw. showLines() rebuilds the column from facts_ alone, so the path button can switch its
 * form without loading again.
 */
#include "app/analysis/ui/map_analysis_summary_widget.h"

#include "app/analysis/engine/analysis_controller.h"
#include "app/core/async.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// When T is itself an optional, the result is nested: the outer level is empty after a failure,
// the inner one when there is no value. Callers flatten both with value_or(std::nullopt).
template <class T>
QCoro::Task<std::optional<T>> valueOrNone(std::shared_ptr<ProvidedFuture<T>> future) {
    try {
        auto loading = future->value();
        co_return co_await loading;
    } catch (...) {
        // A failed load shows as if there were nothing to show.
        co_return std::nullopt;
    }
}

}  // namespace

MapAnalysisSummary::MapAnalysisSummary(ProviderScope& scope, QString mapId, QWidget* parent)
    : QWidget(parent), scope_(&scope), mapId_(std::move(mapId)), content_(new QWidget(this)),
      lines_(new QVBoxLayout), fullPath_(new QPushButton) {
    setObjectName(QStringLiteral("ca_info_analysis"));
    auto* heading = new QLabel(QStringLiteral("Analysis"));
    QFont headingFont = heading->font();
    headingFont.setBold(true);
    heading->setFont(headingFont);
    fullPath_->setObjectName(QStringLiteral("ca_info_show_full_path"));
    fullPath_->setFlat(true);
    connect(fullPath_, &QPushButton::clicked, this, [this] {
        // The button acts on facts already held; before the first load there is nothing to flip.
        if (!facts_) return;
        facts_->showFullPath = !facts_->showFullPath;
        showLines();
    });
    lines_->setContentsMargins(0, 0, 0, 0);
    lines_->setSpacing(4);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(heading);
    column->addLayout(lines_);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(content_);
    // Only the inner widget is hidden. The section itself stays in its parent's layout, and
    // showLines() reveals the content once facts arrive.
    content_->hide();
    onMapAnalysisChanged(scope, this, mapId_, [this] { reload(); });
    reload();
}

void MapAnalysisSummary::reload() {
    if (!scope_) return;
    // If reloads 3 and 4 overlap, generation_ is 4, so the result of 3 is dropped whichever
    // finishes first.
    const int generation = ++generation_;
    std::shared_ptr<AnalysisSession> session = scope_->read(liveSessionProvider)->session;
    // A live session for another map is treated as none, so the folders then come from the stored
    // run.
    if (session && session->mapId() != mapId_) session = nullptr;
    detach(showFacts(this, generation, scope_->read(mapOverviewProvider(mapId_)),
                     scope_->read(mapRunSummaryProvider(mapId_)), std::move(session)));
}

// Static, with a weak pointer to the section, because the widget can be destroyed during each
// wait. Every use of `section` after a co_await needs a fresh check; the futures and the session
// are kept alive by the shared pointers passed in.
QCoro::Task<> MapAnalysisSummary::showFacts(QPointer<MapAnalysisSummary> section, int generation,
                                            std::shared_ptr<MapOverviewFuture> overview,
                                            std::shared_ptr<RunSummaryFuture> summary,
                                            std::shared_ptr<AnalysisSession> session) {
    auto loadOverview = valueOrNone(std::move(overview));
    const std::optional<AnalysisMapOverview> shown = (co_await loadOverview).value_or(std::nullopt);
    std::optional<MapAnalysisFacts> facts;
    if (shown) {
        // A failed summary leaves that part empty but still shows the overview; without an
        // overview nothing else is loaded and the section hides.
        facts = MapAnalysisFacts{*shown, {}, {}, false};
        auto loadSummary = valueOrNone(std::move(summary));
        facts->summary = (co_await loadSummary).value_or(std::nullopt);
        if (session) {
            // The session's own folders once its run is over; none while it runs.
            if (session->outcome()) facts->unreached = session->outcome()->unexplored;
        } else if (section && section->scope_) {
            auto loadFolders = valueOrNone(section->scope_->read(unexploredFoldersProvider(shown->newestRun.id)));
            facts->unreached = (co_await loadFolders).value_or(QList<UnexploredFolder>());
        }
    }
    if (!section || section->generation_ != generation) co_return;
    // The flag lives as long as the dialog, across reloads.
    if (facts && section->facts_) facts->showFullPath = section->facts_->showFullPath;
    section->facts_ = std::move(facts);
    section->showLines();
}

void MapAnalysisSummary::showLines() {
    while (QLayoutItem* item = lines_->takeAt(0)) {
        // The path button is a member reused by every rebuild, and its own click can lead here, so
        // deleting it would destroy the sender of the signal being handled. Deleting a layout item
        // does not delete its widget, which is why the labels are deleted separately.
        if (item->widget() != fullPath_) delete item->widget();
        delete item;
    }
    content_->setVisible(facts_.has_value());
    if (!facts_) return;
    for (const MapAnalysisLine& line : mapAnalysisLines(*facts_, QLocale())) {
        auto* label = new QLabel(line.text);
        label->setObjectName(line.key);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lines_->addWidget(label);
        // Puts the button directly beneath the folder line it controls; without that line it is
        // not added to the column.
        if (line.key == QStringLiteral("ca_info_folder")) lines_->addWidget(fullPath_, 0, Qt::AlignLeft);
    }
    fullPath_->setText(fullPathButtonText(facts_->showFullPath));
}

}  // namespace tarnwell
