#pragma once
// The hint over a sheet that has nothing to build on yet: an empty sheet, or a root without a
// child. Pointer input passes through it to the canvas.

#include <QFrame>

#include <optional>

class QLabel;

namespace tarnwell {

struct MapNode;

enum class CanvasHint { emptySheet, firstChild };

// The hint a sheet with these nodes needs, if any: none once some node has a parent.
std::optional<CanvasHint> canvasHintFor(const QList<MapNode>& sheetNodes);

class CanvasHintCard : public QFrame {
    Q_OBJECT
public:
    explicit CanvasHintCard(QWidget* parent = nullptr);

    void setHint(CanvasHint hint);
    CanvasHint hint() const { return hint_; }

private:
    void showTexts();

    CanvasHint hint_ = CanvasHint::emptySheet;
    QLabel* glyph_;
    QLabel* title_;
    QLabel* detail_;
};

}  // namespace tarnwell
