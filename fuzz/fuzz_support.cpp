/*
 * Turns a failed check into a thrown PropertyViolation carrying its message.
 */
#include "fuzz/fuzz_targets.h"

namespace tarnwell::fuzz {

void require(bool holds, const std::string& what) {
    if (!holds) throw PropertyViolation(what);
}

}  // namespace tarnwell::fuzz
