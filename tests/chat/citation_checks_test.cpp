// Removing citations of papers that were not given, and asking once more when none was cited.

#include "app/papers/citation_checks.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

const QSet<QString> kAllowed{QStringLiteral("2401.01234")};

TEST(StripUnreturnedCitations, EachFormOfCitation) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"Lenses (arXiv:2401.01234; arXiv:9999.99999) focus.", "Lenses (arXiv:2401.01234) focus."},
        {"Lenses (arXiv:9999.99999) focus.", "Lenses focus."},
        {"Lenses (see arXiv:9999.99999) focus.", "Lenses (see) focus."},
        {"Kept (arXiv:2401.01234v2).", "Kept (arXiv:2401.01234v2)."},
        {"One arXiv: 9999.99999 here", "One here"},
        {"Old [hep-ph/0101001] id", "Old id"},
        {"New (9999.99999) and [2401.01234]", "New and [2401.01234]"},
        {"Read [Lens theory](https://arxiv.org/abs/9999.99999v1) now", "Read Lens theory now"},
        {"Read [Kept](https://www.arxiv.org/pdf/2401.01234) now", "Read [Kept](https://www.arxiv.org/pdf/2401.01234) now"},
        {"See http://arxiv.org/pdf/9999.99999.pdf please", "See please"},
        {"Id **9999.99999** and `9999.88888` and **2401.01234**", "Id and and **2401.01234**"},
        {"The arXiv id is 9999.99999.", "The."},
        {"Its arXiv number: 9999.99999", "Its"},
        {"Nothing to remove.   ", "Nothing to remove.   "},
        {"Ends with arXiv:9999.99999   ", "Ends with"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stripUnreturnedCitations(QString::fromUtf8(c.text), kAllowed), QString::fromUtf8(c.expected))
            << c.text;
}

TEST(StripUnreturnedCitations, VersionSuffixOnlyOneWay) {
    const QSet<QString> suffixed{QStringLiteral("2401.01234v2")};
    EXPECT_EQ(stripUnreturnedCitations(QStringLiteral("A arXiv:2401.01234 B"), suffixed), QStringLiteral("A B"));
    EXPECT_EQ(stripUnreturnedCitations(QStringLiteral("A arXiv:2401.01234v3 B"), kAllowed),
              QStringLiteral("A arXiv:2401.01234v3 B"));
}

TEST(CitesNoGivenPaper, EmptySetNeverAndOtherwiseByStrippedText) {
    EXPECT_FALSE(citesNoGivenPaper(QStringLiteral("papers without ids"), {}));
    EXPECT_TRUE(citesNoGivenPaper(QStringLiteral("A study (arXiv:9999.99999)."), kAllowed));
    EXPECT_FALSE(citesNoGivenPaper(QStringLiteral("A study (arXiv:2401.01234)."), kAllowed));
}

TEST(BuildCitationRetry, AsksOnceWhenResearchIsMentionedWithoutGivenPapers) {
    const QList<ChatMessage> history{ChatMessage::user(QStringLiteral("Q"))};
    struct Case {
        const char* reply;
        bool asks;
    } cases[] = {
        {"A recent study shows lenses bend light.", true},
        {"Smith et al. found it.", true},
        {"Findings agree (arXiv:2401.01234).", false},
        {"Lenses bend light.", false},
        {"Our research arXiv:9999.99999 says so", true},
    };
    for (const Case& c : cases) {
        const auto retry = buildCitationRetry(history, QString::fromUtf8(c.reply), kAllowed);
        ASSERT_EQ(retry.has_value(), c.asks) << c.reply;
        if (!retry) continue;
        ASSERT_EQ(retry->size(), 3);
        EXPECT_EQ((*retry)[1].role, MessageRole::assistant);
        EXPECT_EQ((*retry)[1].text, QString::fromUtf8(c.reply));
        EXPECT_EQ((*retry)[2].text,
                  QStringLiteral("Your answer cites none of the related papers you were given. Answer again, saying "
                                 "what one or two of those papers found and ending each with its (arXiv:ID)."));
    }
    EXPECT_FALSE(buildCitationRetry(history, QStringLiteral("papers"), {}));
}

}  // namespace
}  // namespace tarnwell
