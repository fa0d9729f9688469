#pragma once
// The kept corpus of model replies (tests/fixtures/edits) with the edits each must yield.

#include "app/core/json.h"
#include "app/llm/model_catalogue.h"

#include <QList>
#include <QString>

#include <optional>

namespace tarnwell::test {

struct CorpusReply {
    QString name;
    MapEditReading reading;
    QString reply;
    // Each edit in its written form; none when the reply must yield nothing.
    std::optional<OrderedJson> expected;
};

QList<CorpusReply> loadEditCorpus(const QString& directory);

// The reply's edits in their written form, or none, as the reading of its profile gives them.
std::optional<OrderedJson> readCorpusReply(const CorpusReply& reply);

// Whether the reply is already a JSON object whose "mapEdits" entries all read strictly, so that
// no repair or fallback was needed.
bool readsWithoutRepair(const CorpusReply& reply);

}  // namespace tarnwell::test
