#pragma once
// The map fixture for code that writes in transactions: a test fails when one of them waited on
// other work, since any caller's statement could then have landed in it.

#include "tests/db/map_fixture.h"

namespace tarnwell::test {

class AnalysisDbFixture : public MapFixture {
protected:
    void TearDown() override { EXPECT_EQ(database_->suspendedTransactions(), 0) << "a transaction waited"; }
};

}  // namespace tarnwell::test
