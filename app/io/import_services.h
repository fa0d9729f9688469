#pragma once
// What the import command needs from outside the map import: the file chooser and the import of one
// share file. Both are members of a provider's object, so tests and the share import replace them.

#include "app/io/chosen_file.h"
#include "app/io/import_progress.h"

#include <QList>
#include <QPointer>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace tarnwell {

class CancelToken;
template <class T>
class Provider;

// Offers the mind-map and share-file types and answers the chosen paths; empty when cancelled.
class MapFilePicker {
public:
    virtual ~MapFilePicker() = default;
    virtual QCoro::Task<QStringList> choosePaths(QWidget* parent) const;
};

// The outcome of importing one share file, as its notice needs it.
struct ShareImportReport {
    // What was written, and how to take it back.
    struct Applied {
        QString localMapId;
        bool mapCreated = false;
        // Takes the import back through the command in the map's undo history, so that the
        // history and the notice never undo the same import twice.
        std::function<QCoro::Task<>()> undo;
    };
    QString message;
    bool offerUpdate = false;
    std::optional<Applied> applied;
    // Characters that map files may not hold, left out of the texts they stood in.
    qsizetype leftOutCharacters = 0;
};

// Imports one share file; none when the user stopped or the screen went away.
using ApplyShareFile = std::function<QCoro::Task<std::optional<ShareImportReport>>(QPointer<QWidget> context,
                                                                                   QByteArray bytes)>;

struct ImportServices {
    std::shared_ptr<const MapFilePicker> picker = std::make_shared<MapFilePicker>();
    // Unset until the share import is wired: share files then go to the map import, which names
    // them as unsupported.
    ApplyShareFile applyShareFile;
};

extern const Provider<ImportServices> importServicesProvider;

// The chooser, then each chosen file read in full on a worker thread (see readChosenFiles); a file
// that cannot be read comes back with its failure. Throws Canceled once `cancel` is set.
QCoro::Task<QList<ChosenFile>> pickMapFiles(std::shared_ptr<const MapFilePicker> picker, QWidget* parent,
                                            const CancelToken* cancel, ImportProgressReport progress);

}  // namespace tarnwell
