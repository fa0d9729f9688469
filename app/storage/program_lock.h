#pragma once
// The lock that tells a running copy of the program from a file a killed one left: held from the
// first call until the process ends, in the application-support directory. The kernel lets go of
// it when its holder dies, so a killed copy never keeps it, whatever pid the system reuses.

#include <qcoro/qcorotask.h>

namespace tarnwell {

inline constexpr char kProgramLockFileName[] = "tarnwell.lock";

// True when this process holds the lock: no other copy of the program runs for this user. Takes it
// when it is free; never fails (false when the directory cannot be found).
QCoro::Task<bool> holdProgramLock();

}  // namespace tarnwell
