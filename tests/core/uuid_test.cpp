#include "app/core/uuid.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

const QRegularExpression& versionFourForm() {
    static const QRegularExpression form(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return form;
}

// More ids than one block of random bytes gives, so that refilling it is crossed too.
TEST(Uuid, IdsAreDistinctLowerCaseVersionFourUuids) {
    const QRegularExpression& form = versionFourForm();
    QSet<QString> seen;
    for (int i = 0; i < 2000; ++i) {
        const QString id = uuidV4();
        ASSERT_TRUE(form.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000);
}

// A batch's ids come out ascending as texts (the order an index keeps them in), all distinct and of
// the same form; asked for more, it goes on with random ones.
TEST(Uuid, ABatchHandsOutAscendingVersionFourUuids) {
    for (const int count : {0, 1, 2000}) {
        SCOPED_TRACE(count);
        AscendingUuidsV4 batch(count);
        QStringList ids;
        for (int i = 0; i < count + 3; ++i) {
            QString id(36, Qt::Uninitialized);
            batch.writeNext(reinterpret_cast<char16_t*>(id.data()));
            ASSERT_TRUE(versionFourForm().match(id).hasMatch()) << id.toStdString();
            ids << id;
        }
        for (int i = 1; i < count; ++i) ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
        EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), ids.size());
    }
}

}  // namespace
}  // namespace tarnwell
