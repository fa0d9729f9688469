/*
 * Shows a map's format and its sheet and node counts, with a checkbox for branch colours. The
 * public constructor makes the widgets and hands them to the private one, which passes them on to
 * the base dialog and keeps pointers to those it updates. A flip of the checkbox goes out through
 * the callback; the new state comes back through setMap, and showMap redraws from the stored map.
 */
#include "app/editor/map_info_dialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

AppDialogParts infoParts(const QString& title, QWidget* content, QPushButton* close) {
    AppDialogParts parts;
    parts.title = new QLabel(title);
    parts.content = content;
    parts.actions = {close};
    return parts;
}

}  // namespace

MapInfoDialog::Content MapInfoDialog::makeContent() {
    Content content{new QWidget,
                    new QLabel,
                    new QLabel,
                    new QLabel,
                    new QCheckBox(QStringLiteral("Colour branches")),
                    new QPushButton(QStringLiteral("Close"))};
    content.colourBranches->setObjectName(QStringLiteral("map-info-colour-branches"));
    content.close->setObjectName(QStringLiteral("map_info_close"));
    content.close->setFlat(true);
    auto* hint = new QLabel(QStringLiteral("One colour per main branch, on its lines and plain borders"));
    hint->setWordWrap(true);
    hint->setForegroundRole(QPalette::PlaceholderText);
    auto* column = new QVBoxLayout(content.widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(content.format);
    column->addWidget(content.sheets);
    column->addWidget(content.nodes);
    column->addSpacing(12);
    column->addWidget(content.colourBranches);
    column->addWidget(hint);
    return content;
}

// The base class takes the content and the close button in its constructor, before this class has
// any members, so the static makeContent runs first and its result is passed along.
MapInfoDialog::MapInfoDialog(MapDocument map, std::function<void(const MapDocument&)> onColourBranches, QWidget* parent)
    : MapInfoDialog(std::move(map), std::move(onColourBranches), makeContent(), parent) {}

MapInfoDialog::MapInfoDialog(MapDocument map, std::function<void(const MapDocument&)> onColourBranches, Content content,
                             QWidget* parent)
    : AppDialog(infoParts(map.title, content.widget, content.close), parent),
      map_(std::move(map)),
      content_(content.widget),
      format_(content.format),
      sheets_(content.sheets),
      nodes_(content.nodes),
      colourBranches_(content.colourBranches) {
    setObjectName(QStringLiteral("map_info_dialog"));
    connect(content.close, &QPushButton::clicked, this, &QDialog::accept);
    connect(colourBranches_, &QCheckBox::toggled, this, [this, onColourBranches = std::move(onColourBranches)] {
        // The stored state is toggled; the switch shows it again until the reloaded map comes.
        showMap();
        // map_ is still the map from before the flip: if the user unticks the box, the callback
        // gets a map whose edgeColorConfiguration is not empty.
        onColourBranches(map_);
    });
    showMap();
}

void MapInfoDialog::appendSection(QWidget* section) {
    // The cast holds because makeContent gives this widget a QVBoxLayout; another layout type
    // there would break it.
    auto* column = static_cast<QVBoxLayout*>(content_->layout());
    column->addSpacing(12);
    column->addWidget(section);
}

void MapInfoDialog::setMap(MapDocument map) {
    map_ = std::move(map);
    showMap();
}

void MapInfoDialog::showMap() {
    format_->setText(QStringLiteral("Format: ") + name(map_.sourceFormat));
    sheets_->setText(QStringLiteral("Sheets: ") + QString::number(map_.sheets.size()));
    nodes_->setText(QStringLiteral("Nodes: ") + QString::number(map_.nodes.size()));
    // setChecked emits toggled when the state changes. Unblocked, setMap would run the callback as
    // if the user had flipped the switch.
    const QSignalBlocker quiet(colourBranches_);
    colourBranches_->setChecked(!map_.settings.edgeColorConfiguration.isEmpty());
}

}  // namespace tarnwell
