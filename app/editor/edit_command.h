#pragma once
// One user action on a map that can be undone. Execute and undo return once their work is started;
// database writes run on the map's serial work queue after they return.

#include <QString>

namespace tarnwell {

class EditCommand {
public:
    virtual ~EditCommand() = default;
    virtual void execute() = 0;
    virtual void undo() = 0;
    // Shown after "Undo: " and "Redo: ".
    virtual QString label() const = 0;
    // The number of commands it carries; a batch overrides it.
    virtual int partCount() const { return 1; }
};

}  // namespace tarnwell
