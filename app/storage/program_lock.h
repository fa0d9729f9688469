#pragma once
// The lock that tells a running copy of the program from a file a killed one left: a kernel lock on
// "tarnwell.lock" in the application-support directory, held through an open descriptor from the
// first call until the process ends. The kernel lets go of it when its holder dies, so a killed
// copy never keeps it, whatever pid the system gives out again.

#include <QString>

#include <qcoro/qcorotask.h>

namespace tarnwell {

inline constexpr char kProgramLockFileName[] = "tarnwell.lock";

enum class ProgramLockState {
    // This process holds it: no other copy of the program runs for this user.
    held,
    // Another running copy holds it.
    heldElsewhere,
    // No lock file can be had: no application-support directory (it is not made for the lock), or
    // the file cannot be opened.
    unavailable,
};

// One attempt on the lock file at the path, never waiting; held for as long as the object lives.
class ProgramLock {
public:
    explicit ProgramLock(const QString& path);
    ~ProgramLock();
    ProgramLock(const ProgramLock&) = delete;
    ProgramLock& operator=(const ProgramLock&) = delete;

    ProgramLockState state() const { return state_; }
    // Whether the file at the path is still the one locked: a folder removed or replaced takes the
    // file with it, and another copy would lock a new one there.
    bool isAt(const QString& path) const;

private:
    int descriptor_ = -1;
    ProgramLockState state_ = ProgramLockState::unavailable;
};

// The process's lock: taken once and kept while its file stays where it was; asked again while it is
// not held. Never fails.
QCoro::Task<ProgramLockState> holdProgramLock();

}  // namespace tarnwell
