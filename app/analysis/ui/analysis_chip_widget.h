#pragma once
// The analysis chips under a map's tile in the library: the chip of the map's analyses and, while
// an analysis of the map runs, the running line. Also the compact chip form both share.

#include "app/analysis/engine/analysis_providers.h"

#include <QFrame>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QLabel;

namespace tarnwell {

class RunningAnalysisLine;
class WrapLayout;

enum class ChipMark { diagram, undo, circularArrows };

// A mark of 14 and a label of at most two lines cut with an ellipsis, on the secondary-container
// colour, without border.
class AnalysisChip : public QFrame {
    Q_OBJECT
public:
    explicit AnalysisChip(QWidget* parent = nullptr);

    void setContent(ChipMark mark, const QString& text);
    // The whole label, before it is cut to fit.
    const QString& text() const { return text_; }
    // The label's lines as shown.
    QString shownText() const;
    // The chip is at most this wide; its label is cut to fit.
    void fitToWidth(int width);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refit();

    QLabel* mark_;
    QLabel* label_;
    ChipMark markKind_ = ChipMark::diagram;
    QString text_;
    int widthCap_ = QWIDGETSIZE_MAX;
};

// Shows nothing for a map never analysed and with no analysis running. Only its chips are shown
// and hidden, never the row, which is made before the tile takes it.
class AnalysisChipRow : public QWidget {
    Q_OBJECT
public:
    AnalysisChipRow(ProviderScope& scope, QString mapId, QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    static QCoro::Task<> showOverview(QPointer<AnalysisChipRow> row, int generation,
                                      std::shared_ptr<MapOverviewFuture> overview);
    void reload();
    void showChips(const std::optional<AnalysisMapOverview>& overview);
    void fitChips();

    QPointer<ProviderScope> scope_;
    QString mapId_;
    WrapLayout* chips_;
    AnalysisChip* analysis_;
    RunningAnalysisLine* running_ = nullptr;
    int generation_ = 0;
};

}  // namespace tarnwell
