/*
 * Builds the two tile widgets of the map library, one for a readable map and one for a row that
 * could not be read. A MapTile turns mouse, touch and keyboard input into signals and changes no
 * map itself; whoever owns the tile acts on them and reports the selection back through
 * setSelected. Hover and selection state both flow into updateLeading, which decides what shows at
 * the left edge and whether the options button is there. Titles are kept whole beside their labels
 * and cut again on each resize. Both tiles share the helpers for the bold title, the options
 * button and the Delete action.
 */
#include "app/library/map_tile_widget.h"

#include "app/library/map_tile_text.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/themed_icon.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleHints>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// Looked up once: a library lists hundreds of tiles.
struct TileIcons {
    QIcon rename;
    QIcon exportFile;
    QIcon share;
    QIcon remove;
};

// The icons are made on the first call, when the first tile is built, and not at program start,
// where no application object would exist yet. They live until the program ends, so the returned
// reference stays valid.
const TileIcons& tileIcons() {
    static const TileIcons icons{themedIcon(QStringLiteral("edit"), QPalette::Text),
                                 themedIcon(QStringLiteral("file_upload"), QPalette::Text),
                                 themedIcon(QStringLiteral("lock"), QPalette::Text),
                                 themedIcon(QStringLiteral("delete_outline"), errorColour)};
    return icons;
}

// Cuts to the width the label has right now, so it has to run again whenever that width changes.
// Pass the full title, never the label's own text: once cut, that text has lost its end and could
// not grow back when the tile widens.
void showElided(QLabel* label, const QString& text) {
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, std::max(0, label->width())));
}

// The horizontal policy is Ignored, so a long title does not widen the tile; the layout gives the
// label what is left, down to 40 pixels. The tooltip keeps the whole text readable after
// showElided has shortened the label.
QLabel* boldTitle(const QString& key, const QString& text) {
    auto* title = new QLabel;
    title->setObjectName(key);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setMinimumWidth(40);
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    title->setToolTip(text);
    title->setText(text);
    return title;
}

// The button of a tile's options menu.
QToolButton* optionsButton(const QString& mapId) {
    auto* options = new QToolButton;
    options->setObjectName(QStringLiteral("map_options_") + mapId);
    setIconOnly(options, QStringLiteral("more_vert"), QStringLiteral("Map options"));
    options->setAutoRaise(true);
    options->setPopupMode(QToolButton::InstantPopup);
    return options;
}

// The parent owns the action; both tiles pass their options button, so the action goes away with
// the button whose menu shows it.
QAction* deleteAction(const QString& mapId, QObject* parent) {
    auto* remove = new QAction(tileIcons().remove, QStringLiteral("Delete"), parent);
    remove->setObjectName(QStringLiteral("map_delete_") + mapId);
    return remove;
}

}  // namespace

// Keeps its own copy of the map, which later serves map() and the title's elision. The map's id
// goes into the object names of the tile and its parts, so these can be told apart among many
// tiles.
MapTile::MapTile(const DbMap& map, MapSort sort, bool desktop, QWidget* parent)
    : QFrame(parent), map_(map), desktop_(desktop) {
    setObjectName(QStringLiteral("map_tile_") + map.id);
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setCursor(Qt::PointingHandCursor);
    // Reached with Tab like the options button beside it, so a map opens without the mouse.
    setFocusPolicy(Qt::StrongFocus);

    icon_ = new QLabel;
    setIconPixmap(icon_, QStringLiteral("map"), 24, QPalette::Highlight);
    hoverCheck_ = new QCheckBox;
    hoverCheck_->setObjectName(QStringLiteral("map_select_") + map.id);
    hoverCheck_->setToolTip(QStringLiteral("Select"));
    selectionCheck_ = new QCheckBox;
    selectionCheck_->setObjectName(QStringLiteral("map_check_") + map.id);
    // Both boxes use clicked and not toggled: clicked comes from the user alone, while
    // updateLeading calls setChecked on both. With toggled, each refresh that changes a box would
    // be sent out as a new selection request.
    connect(hoverCheck_, &QCheckBox::clicked, this, [this] { Q_EMIT enterSelectionRequested(); });
    connect(selectionCheck_, &QCheckBox::clicked, this, [this] { Q_EMIT toggleRequested(); });

    title_ = boldTitle(QStringLiteral("map_title_") + map.id, map.title);
    auto* dateLine = new QLabel(mapDateLine(map, sort, QLocale()));
    dateLine->setObjectName(QStringLiteral("map_date_") + map.id);
    dateLine->setForegroundRole(QPalette::PlaceholderText);

    auto* chip = new QLabel(map.sourceFormat);
    chip->setObjectName(QStringLiteral("map_format_") + map.id);
    QFont chipFont = chip->font();
    chipFont.setPixelSize(11);
    chip->setFont(chipFont);
    chip->setContentsMargins(6, 2, 6, 2);
    chip->setFrameShape(QFrame::StyledPanel);

    options_ = optionsButton(map.id);
    // The button builds its menu from these actions when it opens.
    auto* rename = new QAction(tileIcons().rename, QStringLiteral("Rename"), options_);
    rename->setObjectName(QStringLiteral("map_rename_") + map.id);
    auto* exportFile = new QAction(tileIcons().exportFile, QStringLiteral("Export as Freeplane (.mm)"), options_);
    exportFile->setObjectName(QStringLiteral("map_export_") + map.id);
    auto* share = new QAction(tileIcons().share, QStringLiteral("Share (encrypted)"), options_);
    share->setObjectName(QStringLiteral("map_share_") + map.id);
    auto* remove = deleteAction(map.id, options_);
    options_->addActions({rename, exportFile, share, remove});
    connect(rename, &QAction::triggered, this, &MapTile::renameRequested);
    connect(exportFile, &QAction::triggered, this, &MapTile::exportRequested);
    connect(share, &QAction::triggered, this, &MapTile::shareRequested);
    connect(remove, &QAction::triggered, this, &MapTile::deleteRequested);

    // Kept as a member because setAnalysisChips adds to this column after the constructor has
    // finished.
    text_ = new QVBoxLayout;
    text_->setSpacing(2);
    text_->addWidget(title_);
    text_->addWidget(dateLine);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 8, 8);
    row->setSpacing(12);
    row->addWidget(icon_);
    row->addWidget(hoverCheck_);
    row->addWidget(selectionCheck_);
    row->addLayout(text_, 1);
    row->addWidget(chip);
    row->addWidget(options_);

    // The hold time is the platform's own. The timer fires once per press; a release or a move
    // beyond the drag distance stops it first.
    longPress_.setSingleShot(true);
    longPress_.setInterval(QGuiApplication::styleHints()->mousePressAndHoldInterval());
    connect(&longPress_, &QTimer::timeout, this, [this] {
        // Set before the signal, so the release that follows a long press finds the flag and sends
        // no tap.
        longPressFired_ = true;
        Q_EMIT longPressed();
    });
    // Without this first pass the icon and both checkboxes would all show until the first hover or
    // selection change.
    updateLeading();
}

// The layout makes the tile the parent of the chips, and so their owner. A second call adds
// another widget below the first and does not replace it.
void MapTile::setAnalysisChips(QWidget* chips) { text_->addWidget(chips); }

// None leaves selection mode, while false stays in it with an empty checkbox, so the two must not
// be mixed up.
void MapTile::setSelected(std::optional<bool> selected) {
    selected_ = selected;
    updateLeading();
}

// Derives the whole look from selected_, hovered_ and desktop_, so call it after changing either
// of the first two. Exactly one leading widget is visible: in selection mode the selection
// checkbox; outside it the hover checkbox when a desktop tile is under the pointer, else the icon.
// For example, selected_ = false with the pointer over the tile shows an unticked selection
// checkbox, no hover checkbox and no options button.
void MapTile::updateLeading() {
    const bool selecting = selected_.has_value();
    // A click ticks the hover checkbox itself. Clearing it here keeps an old tick from showing
    // when the box next appears.
    hoverCheck_->setChecked(false);
    hoverCheck_->setVisible(!selecting && desktop_ && hovered_);
    selectionCheck_->setVisible(selecting);
    selectionCheck_->setChecked(selected_.value_or(false));
    icon_->setVisible(!selecting && !(desktop_ && hovered_));
    options_->setVisible(!selecting);
    setBackgroundRole(selected_.value_or(false) ? QPalette::AlternateBase : QPalette::Base);
    setProperty("selected", selected_.value_or(false));
}

// Starts from map_.title, as the label may already hold a cut version.
void MapTile::elideTitle() { showElided(title_, map_.title); }

void MapTile::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    elideTitle();
}

// A left press is not passed to the base class, which would ignore the event and let it go on to
// the parent; the tile would then miss the moves and the release it needs. The flag is cleared
// here so that an earlier long press does not swallow the next tap.
void MapTile::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QFrame::mousePressEvent(event);
    pressedAt_ = event->position().toPoint();
    longPressFired_ = false;
    longPress_.start();
}

// Moving past the drag distance gives up the long press but not the tap: a release still inside
// the tile counts as one.
void MapTile::mouseMoveEvent(QMouseEvent* event) {
    if ((event->position().toPoint() - pressedAt_).manhattanLength() > QApplication::startDragDistance())
        longPress_.stop();
    QFrame::mouseMoveEvent(event);
}

// The tap is sent on release, so dragging off the tile before letting go cancels it. The modifiers
// go along for the receiver to interpret.
void MapTile::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QFrame::mouseReleaseEvent(event);
    longPress_.stop();
    // A long press is not also a tap.
    if (longPressFired_ || !rect().contains(event->position().toPoint())) return;
    Q_EMIT tapped(event->modifiers());
}

// Enter on the number pad carries the keypad modifier, which is removed so that it counts as a
// plain click. Other keys go to the base class, which leaves them to the parent, such as a list
// that scrolls.
void MapTile::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // As a click with the same modifiers: opens, or toggles in selection mode.
            Q_EMIT tapped(event->modifiers() & ~Qt::KeypadModifier);
            event->accept();
            return;
        default:
            QFrame::keyPressEvent(event);
    }
}

void MapTile::focusInEvent(QFocusEvent* event) {
    QFrame::focusInEvent(event);
    update();
}

void MapTile::focusOutEvent(QFocusEvent* event) {
    QFrame::focusOutEvent(event);
    update();
}

// Draws the focus frame over the finished tile, so the base class has to paint first.
void MapTile::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    if (!hasFocus()) return;
    QPainter painter(this);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    // The 2-pixel pen is centred on the line, so the rectangle moves in by 1 to keep the whole
    // stroke visible. On a tile 100 wide the side lines lie at 1 and 99 and cover 0 to 2 and 98 to
    // 100.
    painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}

void MapTile::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    updateLeading();
    QFrame::enterEvent(event);
}

// Brings the icon back outside selection mode; in selection mode the checkbox stays, as hover has
// no part in that choice.
void MapTile::leaveEvent(QEvent* event) {
    hovered_ = false;
    updateLeading();
    QFrame::leaveEvent(event);
}

void MapTile::hideEvent(QHideEvent* event) {
    // A hidden tile gets no leave: the library left for the editor under the pointer would come back
    // with the checkbox of the tile that was clicked.
    hovered_ = false;
    updateLeading();
    QFrame::hideEvent(event);
}

// An id that cannot be read becomes an empty string, so mapId() may be empty. The local name
// refers to the member and not to the row, which need not outlive this call.
UnreadableMapTile::UnreadableMapTile(const UnreadableRow& row, QWidget* parent)
    : QFrame(parent), id_(row.text(QStringLiteral("id")).value_or(QString())) {
    const QString& id = id_;
    setObjectName(QStringLiteral("map_unreadable_") + id);
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);

    auto* icon = new QLabel;
    setIconPixmap(icon, QStringLiteral("warning_amber"), 24, QPalette::WindowText);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    // Line breaks and runs of spaces shrink to single spaces, so a title of blanks alone counts as
    // missing. Then no label is made, titleLabel_ stays null and title() stays empty.
    const QString title = row.text(QStringLiteral("title")).value_or(QString()).simplified();
    if (!title.isEmpty()) {
        title_ = title;
        titleLabel_ = boldTitle(QStringLiteral("map_unreadable_title_") + id, title);
        text->addWidget(titleLabel_);
    }
    auto* note = new QLabel(QStringLiteral("This map could not be read"));
    note->setObjectName(QStringLiteral("map_unreadable_note_") + id);
    // The tile's base background would otherwise give the label the role of text on it.
    note->setForegroundRole(QPalette::WindowText);
    keepTextColour(note, errorColour);
    text->addWidget(note);

    options_ = optionsButton(id);
    auto* remove = deleteAction(id, options_);
    options_->addAction(remove);
    connect(remove, &QAction::triggered, this, &UnreadableMapTile::deleteRequested);

    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(16, 8, 8, 8);
    line->setSpacing(12);
    line->addWidget(icon);
    line->addLayout(text, 1);
    line->addWidget(options_);
}

void UnreadableMapTile::setSelecting(bool selecting) { options_->setVisible(!selecting); }

// The label exists only where the title could be read, hence the test.
void UnreadableMapTile::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    if (titleLabel_) showElided(titleLabel_, title_);
}

}  // namespace tarnwell
