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
    // Throws the error execute would refuse with (a UserFacingError), before anything runs; a batch
    // asks all of its steps first, so that a refusal never leaves earlier steps applied.
    virtual void checkExecutable() const {}
    // Does ahead, on any thread before the first execute, the measuring and placing that execute
    // would do first; execute then only writes. What it throws is what execute would.
    virtual void planAhead() {}
    // Shown after "Undo: " and "Redo: ".
    virtual QString label() const = 0;
    // The number of commands it carries; a batch overrides it.
    virtual int partCount() const { return 1; }
};

}  // namespace tarnwell
