#include "app/core/uuid.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// More ids than one block of random bytes gives, so that refilling it is crossed too.
TEST(Uuid, IdsAreDistinctLowerCaseVersionFourUuids) {
    static const QRegularExpression form(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    QSet<QString> seen;
    for (int i = 0; i < 2000; ++i) {
        const QString id = uuidV4();
        ASSERT_TRUE(form.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000);
}

}  // namespace
}  // namespace tarnwell
