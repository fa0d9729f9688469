#pragma once
// "Map info": the map's format, sheet and node counts, and the "Colour branches" switch, which
// shows the stored state of the map it is given.

#include "app/model/map_document.h"
#include "app/ui/app_dialog.h"

#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace tarnwell {

class MapInfoDialog : public AppDialog {
    Q_OBJECT
public:
    // onColourBranches gets the shown map when the switch is flipped.
    MapInfoDialog(MapDocument map, std::function<void(const MapDocument&)> onColourBranches, QWidget* parent = nullptr);
    // A reloaded map: the switch follows its stored settings.
    void setMap(MapDocument map);
    QCheckBox* colourBranches() const { return colourBranches_; }
    // A section placed after the map's own, such as the analysis that built it.
    void appendSection(QWidget* section);

private:
    struct Content {
        QWidget* widget;
        QLabel* format;
        QLabel* sheets;
        QLabel* nodes;
        QCheckBox* colourBranches;
        QPushButton* close;
    };
    static Content makeContent();
    MapInfoDialog(MapDocument map, std::function<void(const MapDocument&)> onColourBranches, Content content,
                  QWidget* parent);
    void showMap();

    MapDocument map_;
    QWidget* content_;
    QLabel* format_;
    QLabel* sheets_;
    QLabel* nodes_;
    QCheckBox* colourBranches_;
};

}  // namespace tarnwell
