#pragma once
// "Start from a template": one row per template; a tap builds, lays out, saves and opens the map.

#include "app/library/map_creation.h"
#include "app/ui/app_dialog.h"

#include <QPointer>

namespace tarnwell {

struct MapTemplate;
class ProviderScope;

class TemplatePickerDialog : public AppDialog {
    Q_OBJECT
public:
    TemplatePickerDialog(ProviderScope* scope, OpenMapCallback openMap, QWidget* parent);

    bool isSaving() const { return saving_; }

private:
    // One map per tap: taps while a save runs are ignored.
    void choose(const MapTemplate& entry);

    QPointer<ProviderScope> scope_;
    OpenMapCallback openMap_;
    bool saving_ = false;
};

}  // namespace tarnwell
