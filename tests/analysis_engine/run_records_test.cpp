// Run, node and event rows read leniently: unknown words and bad JSON fall back, never fail.

#include "app/analysis/engine/run_records.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Builds database rows by hand, reads them into run, node and event records, and checks what each
// column becomes when its content is normal, unknown or malformed. runRow and nodeRow supply
// complete, readable rows, and with exchanges a single column, so a failing case points at that
// column alone. The fallback cases therefore need both base rows to stay valid. The last test goes
// the other way, from values to the form that is written.
SqlRow runRow() {
    return {{QStringLiteral("id"), QStringLiteral("run1")},
            {QStringLiteral("map_id"), QStringLiteral("m1")},
            {QStringLiteral("sheet_id"), SqlValue()},
            {QStringLiteral("root_path"), QStringLiteral("/p")},
            {QStringLiteral("perspective"), QStringLiteral("features")},
            {QStringLiteral("model_id"), QStringLiteral("qwen")},
            {QStringLiteral("language"), QStringLiteral("German")},
            {QStringLiteral("max_level"), qint64(2)},
            {QStringLiteral("limits_json"), SqlValue()},
            {QStringLiteral("state"), QStringLiteral("stopped")},
            {QStringLiteral("complete"), qint64(0)},
            {QStringLiteral("failure"), SqlValue()},
            {QStringLiteral("stop_reason"), QStringLiteral("readLimit")},
            {QStringLiteral("digest"), QStringLiteral("d")},
            {QStringLiteral("level"), qint64(1)},
            {QStringLiteral("bytes_read"), qint64(500)},
            {QStringLiteral("requests"), qint64(7)},
            {QStringLiteral("node_count"), qint64(3)},
            {QStringLiteral("started_at_ms"), qint64(1'700'000'000'123)},
            {QStringLiteral("updated_at_ms"), qint64(1'700'000'000'999)},
            {QStringLiteral("ended_at_ms"), SqlValue()}};
}

// The failure, stamps and map node id are NULL here, so a case that sets one of them shows a
// change from nothing, and the unchanged row can show how NULL is read.
SqlRow nodeRow() {
    return {{QStringLiteral("run_id"), QStringLiteral("run1")},
            {QStringLiteral("node_key"), QStringLiteral("layer.api")},
            {QStringLiteral("position"), qint64(1)},
            {QStringLiteral("parent_key"), QStringLiteral("root")},
            {QStringLiteral("kind"), QStringLiteral("layer")},
            {QStringLiteral("title"), QStringLiteral("API")},
            {QStringLiteral("detail"), QStringLiteral("")},
            {QStringLiteral("level"), qint64(1)},
            {QStringLiteral("status"), QStringLiteral("expanded")},
            {QStringLiteral("attempts"), qint64(1)},
            {QStringLiteral("failure"), SqlValue()},
            {QStringLiteral("leaf_reason"), QStringLiteral("")},
            {QStringLiteral("dropped_children"), qint64(0)},
            {QStringLiteral("evidence_json"), QStringLiteral(R"(["src/api.cpp"])")},
            {QStringLiteral("evidence_stamps_json"), SqlValue()},
            {QStringLiteral("bytes_read"), qint64(0)},
            {QStringLiteral("map_node_id"), SqlValue()}};
}

// Inserting under an existing column name replaces its value. The row is taken by value, so each
// case alters its own copy. A misspelt column would add an entry and leave the real one as it was.
SqlRow with(SqlRow row, const char* column, SqlValue value) {
    row.insert(QString::fromLatin1(column), std::move(value));
    return row;
}

TEST(RunRecords, RunRowReadsItsColumns) {
    const AnalysisRun run = AnalysisRun::fromRow(runRow());
    EXPECT_EQ(run.id, QStringLiteral("run1"));
    EXPECT_EQ(run.lens, QStringLiteral("features"));
    EXPECT_EQ(run.state, AnalysisRunState::stopped);
    EXPECT_EQ(run.stopReason, AnalysisStopReason::readLimit);
    // The last three digits show that the time is kept to the millisecond and not cut to whole
    // seconds.
    EXPECT_EQ(run.startedAt.millisecondsSinceEpoch(), 1'700'000'000'123);
    // NULL columns become empty optionals, here the end time and the sheet, and below them the
    // failure.
    EXPECT_FALSE(run.endedAt);
    EXPECT_FALSE(run.sheetId);
    EXPECT_EQ(run.language, QStringLiteral("German"));
    EXPECT_FALSE(run.failure);
    // NULL limits give an empty object instead of default numbers; the defaults come in when
    // RunLimits::fromJson reads that object.
    EXPECT_TRUE(run.limits.empty());
}

TEST(RunRecords, RunRowFallbacks) {
    struct Case {
        const char* name;
        const char* column;
        SqlValue value;
        // Each case brings its own check because the cases look at fields of different types.
        std::function<void(const AnalysisRun&)> check;
    };
    // The fallbacks differ by column. An unknown state becomes failed and an unknown failure
    // becomes error, so neither passes for a good outcome, while an unknown stop reason is dropped
    // and leaves the optional empty. Limits that cannot be read as an object become an empty one.
    const Case cases[] = {
        {"unknown state reads as failed", "state", QStringLiteral("exploded"),
         [](const AnalysisRun& run) { EXPECT_EQ(run.state, AnalysisRunState::failed); }},
        {"state names are case-sensitive", "state", QStringLiteral("Finished"),
         [](const AnalysisRun& run) { EXPECT_EQ(run.state, AnalysisRunState::failed); }},
        {"unknown failure reads as error", "failure", QStringLiteral("meltdown"),
         [](const AnalysisRun& run) { EXPECT_EQ(run.failure, ExpansionFailure::error); }},
        {"known failure", "failure", QStringLiteral("timeout"),
         [](const AnalysisRun& run) { EXPECT_EQ(run.failure, ExpansionFailure::timeout); }},
        {"unknown stop reason reads as none", "stop_reason", QStringLiteral("moonLimit"),
         [](const AnalysisRun& run) { EXPECT_FALSE(run.stopReason); }},
        {"any non-zero complete is true", "complete", qint64(5),
         [](const AnalysisRun& run) { EXPECT_TRUE(run.complete); }},
        {"limits keep their integer members in order", "limits_json",
         QStringLiteral(R"({"maxAttempts":4,"note":"x","maxChildrenPerNode":2,"ratio":1.5,"deep":{}})"),
         [](const AnalysisRun& run) {
             // The text, the fraction 1.5 and the nested object are dropped, and the two whole
             // numbers stay. They keep the order of the stored text, maxAttempts first, although
             // RunLimits::toJson writes maxChildrenPerNode first.
             EXPECT_EQ(compactJson(run.limits), R"({"maxAttempts":4,"maxChildrenPerNode":2})");
         }},
        {"limits of bad JSON are empty", "limits_json", QStringLiteral("{maxAttempts"),
         [](const AnalysisRun& run) { EXPECT_TRUE(run.limits.empty()); }},
        {"limits of empty text are empty", "limits_json", QStringLiteral(""),
         [](const AnalysisRun& run) { EXPECT_TRUE(run.limits.empty()); }},
        {"limits of a JSON array are empty", "limits_json", QStringLiteral("[1,2]"),
         [](const AnalysisRun& run) { EXPECT_TRUE(run.limits.empty()); }},
        {"an end time is read", "ended_at_ms", qint64(1'700'000'005'000),
         [](const AnalysisRun& run) { EXPECT_EQ(run.endedAt->millisecondsSinceEpoch(), 1'700'000'005'000); }},
    };
    // The base row is built anew for each case, so no replaced column carries over into the next
    // one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(AnalysisRun::fromRow(with(runRow(), c.column, c.value)));
    }
}

TEST(RunRecords, NodeRowFallbacks) {
    struct Case {
        const char* name;
        const char* column;
        SqlValue value;
        std::function<void(const AnalysisRunNode&)> check;
    };
    // Evidence and stamps treat odd content differently: a number in the evidence list is turned
    // into text, whereas a stamp with a missing or wrongly typed member is dropped without harming
    // its neighbours.
    const Case cases[] = {
        {"unknown status reads as incomplete", "status", QStringLiteral("sleeping"),
         [](const AnalysisRunNode& node) { EXPECT_EQ(node.status, AnalysisNodeStatus::incomplete); }},
        {"unknown failure reads as error", "failure", QStringLiteral("?"),
         [](const AnalysisRunNode& node) { EXPECT_EQ(node.failure, ExpansionFailure::error); }},
        {"evidence of bad JSON is empty", "evidence_json", QStringLiteral("[\"a\""),
         [](const AnalysisRunNode& node) { EXPECT_TRUE(node.evidence.isEmpty()); }},
        {"evidence of an object is empty", "evidence_json", QStringLiteral(R"({"a":1})"),
         [](const AnalysisRunNode& node) { EXPECT_TRUE(node.evidence.isEmpty()); }},
        {"a number in the evidence gives its text", "evidence_json", QStringLiteral(R"(["a.cpp",42])"),
         [](const AnalysisRunNode& node) {
             // The number 42 becomes the string "42" and keeps its place after a.cpp, so one odd
             // element does not cost the whole list.
             EXPECT_EQ(node.evidence, (QStringList{QStringLiteral("a.cpp"), QStringLiteral("42")}));
         }},
        {"stamps keep only whole entries", "evidence_stamps_json",
         QStringLiteral(R"({"a.cpp":{"size":10,"modifiedMs":99},"b.cpp":{"size":10},)"
                        R"("c.cpp":{"size":"10","modifiedMs":1},"d.cpp":7,"e.cpp":{"size":1,"modifiedMs":2}})"),
         [](const AnalysisRunNode& node) {
             // Only a.cpp and e.cpp carry both members as numbers. b.cpp has no modifiedMs, c.cpp
             // has its size as text, and d.cpp is a bare number instead of an object.
             EXPECT_EQ(node.evidenceStamps, (EvidenceStamps{{QStringLiteral("a.cpp"), EvidenceStamp{10, 99}},
                                                            {QStringLiteral("e.cpp"), EvidenceStamp{1, 2}}}));
         }},
        {"a map node id is read", "map_node_id", QStringLiteral("n7"),
         [](const AnalysisRunNode& node) { EXPECT_EQ(node.mapNodeId, QStringLiteral("n7")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(AnalysisRunNode::fromRow(with(nodeRow(), c.column, c.value)));
    }
    // The unchanged row shows the normal reading next to the fallbacks: a NULL failure stays
    // empty, whereas an unknown word in the same column reads as error.
    const AnalysisRunNode plain = AnalysisRunNode::fromRow(nodeRow());
    EXPECT_EQ(plain.parentKey, QStringLiteral("root"));
    EXPECT_EQ(plain.evidence, QStringList{QStringLiteral("src/api.cpp")});
    EXPECT_FALSE(plain.failure);
    EXPECT_TRUE(plain.evidenceStamps.isEmpty());
}

TEST(RunRecords, EventPayloadThatIsNoObjectReadsEmpty) {
    // The payloads mix valid JSON of other types, such as an array, a string and null, with text
    // that does not parse. They all have to end as the same empty object, so code using an event
    // can look up members without checking the type first.
    for (const char* payload : {"[1]", "\"text\"", "{broken", "", "null"}) {
        SCOPED_TRACE(payload);
        const AnalysisRunEvent event =
            AnalysisRunEvent::fromRow({{QStringLiteral("seq"), qint64(4)},
                                       {QStringLiteral("kind"), QStringLiteral("resumed")},
                                       {QStringLiteral("payload_json"), QString::fromUtf8(payload)},
                                       {QStringLiteral("at_ms"), qint64(12)}});
        EXPECT_TRUE(event.payload.is_object());
        EXPECT_TRUE(event.payload.empty());
        // A bad payload does not spoil the rest of the row: the sequence number and the time are
        // still read.
        EXPECT_EQ(event.seq, 4);
        EXPECT_EQ(event.at->millisecondsSinceEpoch(), 12);
    }
}

TEST(RunRecords, WrittenFormsUseNullForNothing) {
    // Empty limits and empty stamps are written as NULL, which the readers above turn back into
    // empty values. Empty evidence is written as the text of an empty list instead, so the two
    // conventions must not be mixed up.
    EXPECT_TRUE(isNull(limitsJsonValue(OrderedJson::object())));
    EXPECT_TRUE(isNull(evidenceStampsJsonValue({})));
    EXPECT_EQ(evidenceJsonText({}), QStringLiteral("[]"));
    // std::get throws if the value holds another type, so this also proves that stamps are written
    // as text. Size comes before modifiedMs, and both are plain numbers, as the reader demands.
    EXPECT_EQ(std::get<QString>(evidenceStampsJsonValue({{QStringLiteral("a"), EvidenceStamp{3, 4}}})),
              QStringLiteral(R"({"a":{"size":3,"modifiedMs":4}})"));
}

}  // namespace
}  // namespace tarnwell
