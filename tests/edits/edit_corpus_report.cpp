// Prints how much of the kept reply corpus the readers recover, and how much of that needed repairs:
//   edit_corpus_report [corpus directory]

#include "tests/edits/edit_corpus.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    using namespace tarnwell::test;
    const QString directory = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(TW_EDITS_FIXTURES);
    const QList<CorpusReply> corpus = loadEditCorpus(directory);
    int clean = 0, repaired = 0, nothingExpected = 0, wrong = 0;
    for (const CorpusReply& reply : corpus) {
        const auto read = readCorpusReply(reply);
        // Both sides are optionals, so they match when both are empty or both hold equal JSON. A
        // reply that yields nullopt where [] was expected is a mismatch.
        if (read != reply.expected) {
            ++wrong;
            std::printf("MISMATCH %s\n", qPrintable(reply.name));
        } else if (!reply.expected || reply.expected->empty()) {
            // This case comes before the strict check because {"mapEdits":[]} reads strictly and
            // would otherwise be counted as clean.
            ++nothingExpected;
        } else if (readsWithoutRepair(reply)) {
            ++clean;
        } else {
            ++repaired;
        }
    }
    // With 6 repaired and 2 mismatched the rate is 100 * 6 / 8 = 75.0%. When both are zero the
    // rate is given as 100, which avoids dividing by zero.
    const int needingRepair = repaired + wrong;
    std::printf("replies: %lld\nclean JSON: %d\nread after repair: %d\nnothing to read (as expected): %d\n"
                "mismatched: %d\nrepair rate: %.1f%%\n",
                static_cast<long long>(corpus.size()), clean, repaired, nothingExpected, wrong,
                needingRepair == 0 ? 100.0 : 100.0 * repaired / needingRepair);
    return wrong == 0 ? 0 : 1;
}
