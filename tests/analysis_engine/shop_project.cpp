/*
 * Locates the shop fixture project through the compile-time macro TW_ANALYSIS_FIXTURES.
 */
#include "tests/analysis_engine/shop_project.h"

namespace tarnwell::test {

QString shopProjectRoot() { return QStringLiteral(TW_ANALYSIS_FIXTURES "/shop"); }

}  // namespace tarnwell::test
