/*
 * Turns the folder path compiled in as TW_PAPER_SET_DIR into a QString.
 */
#include "tests/papers/paper_set_server.h"

namespace tarnwell::test {

QString paperSetFolder() { return QStringLiteral(TW_PAPER_SET_DIR); }

}  // namespace tarnwell::test
