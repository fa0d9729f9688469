/*
 * Lets the user choose a limited number of node icons in a dialog of chips above a grid of tiles.
 * selection_ is the one source of truth: tile clicks and chip crosses compute a new list and pass
 * it to setSelection, and showSelection rebuilds the chips and resets every tile from it. The
 * chips' room is measured up front, so picking does not move the grid. pickNodeIcons opens the
 * dialog and reports the list only when it is accepted.
 */
#include "app/editor/icon_picker_dialog.h"

#include "app/editor/icon_chip_widget.h"
#include "app/editor/node_icons.h"
#include "app/editor/node_style_choices.h"
#include "app/editor/node_text_layout.h"
#include "app/ui/app_dialog.h"
#include "app/ui/panel_header_widget.h"
#include "app/ui/scroll_edge_widget.h"
#include "app/ui/themed_icon.h"
#include "app/ui/wrap_layout_widget.h"
#include "app/ui/dismissible_dialog.h"

#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tarnwell {

namespace {

constexpr int kPictureSize = 22;
constexpr double kCaptionPixelSize = 8;
constexpr int kColumns = 6;
constexpr int kMaxWidth = 420;
constexpr double kDimmedOpacity = 0.3;
constexpr int kChipSpacing = 6;

// The height of the chips of the five widest icons in the order that wraps them onto the most rows,
// at `width`: with that room kept, no pick changes the chips' height and moves the grid below.
int roomForChips(int width, const QMargins& margins) {
    // Owns the chips made for measuring, which are destroyed with it on return.
    QWidget probe;
    QList<IconChip*> chips;
    for (const QString& id : nodeIconIds()) {
        auto* chip = new IconChip(id, &probe);
        chip->show();  // not really shown: the probe is not; a hidden one takes no room in a layout
        chips.append(chip);
    }
    std::sort(chips.begin(), chips.end(),
              [](IconChip* a, IconChip* b) { return a->sizeHint().width() > b->sizeHint().width(); });
    // The smaller of the two counts, since resizing beyond the known icons would append null
    // pointers.
    chips.resize(std::min<qsizetype>(chips.size(), kMaxNodeIcons));
    // next_permutation visits every order only when it starts from the sorted one, here by pointer
    // value; five chips give 120 orders.
    std::sort(chips.begin(), chips.end());
    int most = 0;
    do {
        // Having no parent widget, the layout only measures: the chips stay children of the probe.
        WrapLayout layout(kChipSpacing, kChipSpacing);
        layout.setContentsMargins(margins);
        for (IconChip* chip : chips) layout.addWidget(chip);
        most = std::max(most, layout.heightForWidth(width));
    } while (std::next_permutation(chips.begin(), chips.end()));
    return most;
}

}  // namespace

IconTile::IconTile(const QString& iconId, QWidget* parent) : QAbstractButton(parent), iconId_(iconId) {
    setObjectName(QStringLiteral("icon_tile_") + iconId);
    setCheckable(true);
    setToolTip(nodeIconLabel(iconId));
    setAccessibleName(nodeIconLabel(iconId));
    setCursor(Qt::PointingHandCursor);
}

void IconTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A tile that cannot be added any more is dimmed, not hidden, so the set keeps its places.
    if (!isEnabled()) painter.setOpacity(kDimmedOpacity);
    // The active group's colours are used even in an inactive window or on a disabled tile, where
    // only the opacity tells the difference.
    const QColor accent = palette().color(QPalette::Active, QPalette::Highlight);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (isChecked()) {
        QColor tint = accent;
        tint.setAlphaF(0.15);
        painter.setBrush(tint);
        painter.setPen(QPen(accent, 2));
        painter.drawRoundedRect(box, 8, 8);
    }
    const QColor ink = palette().color(QPalette::Active, QPalette::WindowText);
    const QRectF picture((width() - kPictureSize) / 2.0, 6, kPictureSize, kPictureSize);
    paintNodeIcon(painter, iconId_, picture, isChecked() ? accent : ink);
    const QFont captionFont = fontOfPixelSize(font(), kCaptionPixelSize);
    painter.setFont(captionFont);
    painter.setPen(ink);
    // In a tile of 56 by 52 the picture ends at 28, so the caption starts at 30, is 52 wide and 20
    // high, and ends 2 above the tile's edge.
    const QRectF caption(2, picture.bottom() + 2, width() - 4, height() - picture.bottom() - 4);
    const QString text = QFontMetrics(captionFont).elidedText(nodeIconCaption(iconId_), Qt::ElideRight,
                                                               static_cast<int>(caption.width()));
    painter.drawText(caption, Qt::AlignHCenter | Qt::AlignTop, text);
}

NodeIconPicker::NodeIconPicker(QStringList icons, QWidget* parent) : FramedDialog(parent), selection_(std::move(icons)) {
    setObjectName(QStringLiteral("node_icon_picker"));
    auto* edges = new ScrollEdgesNotifier;
    edges->setParent(this);

    auto* header =
        new PanelHeader(new QLabel(QStringLiteral("Node Icons")),
                        iconLabel(QStringLiteral("sentiment_satisfied_alt"), 20), {}, true, [this] { reject(); });

    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("icon_picker_status"));
    status_->setContentsMargins(24, 0, 24, 8);

    chips_ = new QWidget;
    chips_->setObjectName(QStringLiteral("icon_picker_chips"));
    chipLayout_ = new WrapLayout(kChipSpacing, kChipSpacing, chips_);
    chipLayout_->setContentsMargins(24, 0, 24, 8);
    // Hidden while nothing is picked, the chips keep their room: the grid stays put for every pick.
    QSizePolicy chipsPolicy = chips_->sizePolicy();
    // Without this a hidden widget would give up its place in the column, and the first pick would
    // push the grid down.
    chipsPolicy.setRetainSizeWhenHidden(true);
    chips_->setSizePolicy(chipsPolicy);

    auto* grid = new QWidget;
    auto* gridLayout = new QGridLayout(grid);
    gridLayout->setContentsMargins(24, 8, 24, 16);
    gridLayout->setSpacing(4);
    for (const QString& id : nodeIconIds()) {
        auto* tile = new IconTile(id, grid);
        const int at = static_cast<int>(tiles_.size());
        // Tiles fill row by row: the eighth has at 7, which gives row 1, column 1, both counted
        // from 0.
        gridLayout->addWidget(tile, at / kColumns, at % kColumns);
        // A checkable button has already flipped its own state when clicked arrives; showSelection
        // then sets it again from the list, which decides.
        connect(tile, &IconTile::clicked, this, [this, id] { setSelection(toggledIconSelection(selection_, id)); });
        tiles_.append(tile);
    }
    // rowCount is the index of the first row below the tiles; stretching that empty row takes the
    // spare height, so the tiles stay together at the top.
    gridLayout->setRowStretch(gridLayout->rowCount(), 1);
    auto* scroll = panelScrollArea(grid, edges);
    scroll->setObjectName(QStringLiteral("icon_picker_grid"));

    auto* cancel = textButton(QStringLiteral("Cancel"), QStringLiteral("icon_picker_cancel"));
    auto* done = new QPushButton(QStringLiteral("Done"));
    done->setObjectName(QStringLiteral("icon_picker_done"));
    done->setDefault(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header);
    column->addWidget(status_);
    column->addWidget(chips_);
    column->addWidget(new ScrollEdgeDivider(edges));
    column->addWidget(scroll, 1);
    column->addWidget(new DialogActions({cancel, done}));

    if (parent) {
        const QSize window = parent->window()->size();
        // Three quarters of the window's height within limits: 700 gives 525, 1000 is held to 600
        // and 400 is raised to 360.
        const int height = static_cast<int>(std::lround(std::clamp(window.height() * 0.75, 360.0, 600.0)));
        resize(std::min(kMaxWidth, window.width()), height);
    }
    setMaximumWidth(kMaxWidth);
    // Comes after the resize because the chips' rows depend on the dialog's width; without a
    // parent the default width counts, capped at the maximum.
    chips_->setMinimumHeight(roomForChips(std::min(width(), kMaxWidth), chipLayout_->contentsMargins()));
    // Shows the icons the dialog was opened with, which need their chips and checked tiles before
    // any click.
    showSelection();
}

void NodeIconPicker::setSelection(QStringList selection) {
    selection_ = std::move(selection);
    showSelection();
}

void NodeIconPicker::showSelection() {
    status_->setText(iconSelectionStatus(selection_.size()));
    // takeAt hands over the layout item but not its widget, so both are disposed of here.
    while (QLayoutItem* item = chipLayout_->takeAt(0)) {
        // The chip may be the one whose delete mark is being handled.
        item->widget()->hide();
        item->widget()->deleteLater();
        delete item;
    }
    for (const QString& id : selection_) {
        auto* chip = new IconChip(id, chips_);
        connect(chip, &IconChip::removeRequested, this, [this, id] {
            // Works on a copy, leaving selection_ whole until setSelection replaces it and
            // rebuilds the chips; removeAll also drops repeats of the id.
            QStringList next = selection_;
            next.removeAll(id);
            setSelection(next);
        });
        chipLayout_->addWidget(chip);
    }
    chips_->setVisible(!selection_.isEmpty());
    // Not an equality test, because the list handed to the constructor is not cut to the limit.
    const bool full = selection_.size() >= kMaxNodeIcons;
    for (IconTile* tile : tiles_) {
        const bool chosen = selection_.contains(tile->iconId());
        tile->setChecked(chosen);
        // Chosen tiles stay enabled when the limit is reached, so one can still be unpicked to
        // make room.
        tile->setEnabled(chosen || !full);
    }
}

void pickNodeIcons(QWidget* parent, QStringList icons, std::function<void(QStringList)> onPicked) {
    auto* picker = new NodeIconPicker(std::move(icons), parent);
    picker->setAttribute(Qt::WA_DeleteOnClose);
    // Cancel ends in reject, which does not emit accepted, so the callback is then never run. With
    // the picker as context the connection ends with it, and the captured pointer is not used
    // after its deletion.
    QObject::connect(picker, &QDialog::accepted, picker,
                     [picker, onPicked = std::move(onPicked)] { onPicked(picker->selection()); });
    openBlockingDialog(picker);
}

}  // namespace tarnwell
