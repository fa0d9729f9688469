/*
 * Checks how a share payload is written as JSON, read back, and refused when it is bad. There are
 * two ways to read: fromJson on a parsed document, and TransferPayloadText::parse, which takes the
 * rows out in one pass before fromJson finishes the job. The document reader is the yardstick, and
 * the one-pass reader has to give the same payload or the same refusal, whether its text is there
 * at once or arrives in pieces. The one exception tested here is a repeated "tables", which the
 * one-pass reader refuses. outcomeOf turns either way of reading into a value that can be
 * compared.
 */
#include "app/share/transfer_payload.h"
#include "app/core/errors.h"
#include "app/share/share_errors.h"
#include "tests/share/share_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tarnwell {
namespace {

// Optional parts are filled in and some lists are not in sorted order, so that a part lost or
// reordered on the way shows up. The kind is left at its default.
TransferPayload samplePayload() {
    TransferPayload payload;
    payload.appVersion = QStringLiteral("1.2");
    payload.dbSchemaVersion = 14;
    // The last three digits are below a millisecond and must be gone after reading back.
    payload.exportedAt = Timestamp::fromMicrosecondsSinceEpoch(1'700'000'000'123'987, true);
    payload.senderParticipantId = QStringLiteral("sender");
    payload.context = VersionVector({{QStringLiteral("sender"), 9}, {QStringLiteral("other"), 2}});
    // One id stands among both the anchors and the members, since each list is kept for itself.
    payload.scope = {QStringLiteral("map-o"),
                     {QStringLiteral("s-o")},
                     {QStringLiteral("b-o"), QStringLiteral("a-o")},
                     {QStringLiteral("r-o"), QStringLiteral("p-o")},
                     {QStringLiteral("b-o"), QStringLiteral("c-o")},
                     false};
    // The rows hold a text outside ASCII, a real, integers and a null, and the last table has no
    // rows at all.
    payload.tables = {
        {QStringLiteral("maps"), {{{"origin_id", QStringLiteral("map-o")}, {"title", QStringLiteral("Ünïcode ✓")}}}},
        {QStringLiteral("nodes"),
         {{{"origin_id", QStringLiteral("b-o")},
           {"position_x", 12.5},
           {"collapsed", qint64(1)},
           {"note_html", SqlValue()},
           {"rev_counter", qint64(9)}}}},
        {QStringLiteral("future_table"), {}},
    };
    // The time ends just short of a full second, so it tells cutting off from rounding: cut it is
    // 1'600'000'000'999 milliseconds, rounded it would be 1'600'000'001'000.
    payload.tombstones = {{QStringLiteral("nodes"), QStringLiteral("gone"), {QStringLiteral("sender"), 3},
                           Timestamp::fromMicrosecondsSinceEpoch(1'600'000'000'999'999, true)}};
    payload.tombstoneHorizon = Timestamp::fromMillisecondsSinceEpoch(1'500'000'000'000, true);
    payload.since = VersionVector({{QStringLiteral("sender"), 4}});
    return payload;
}

TEST(TransferPayloadTest, WritingThenReadingGivesThePayloadBackToTheMillisecond) {
    const TransferPayload payload = samplePayload();
    const OrderedJson json = payload.toJson();
    // Compared with asReadBack rather than with the payload itself, since the fractions of a
    // millisecond do not survive.
    EXPECT_EQ(TransferPayload::fromJson(json), test::asReadBack(payload));
    EXPECT_EQ(json["exportedAt"], 1'700'000'000'123) << "a fraction of a millisecond is dropped";
    // The counts come from the tables, and a table without rows is still listed, with 0.
    EXPECT_EQ(json["counts"], OrderedJson::parse(R"({"maps":1,"nodes":1,"future_table":0})"));

    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // The order of the keys is checked, not only their presence. "kind" and "notes" are written
    // although the sample sets neither.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "kind", "requires", "app", "exportedAt", "senderParticipantId",
                                              "context", "since", "scope", "counts", "tables", "tombstones",
                                              "tombstoneHorizon", "notes"}));
    // Compared as text, which fixes the order of the fields as well. The deletion time shows the
    // cut to 999 milliseconds.
    EXPECT_EQ(compactJson(json["tombstones"][0]),
              R"({"table":"nodes","originId":"gone","revAuthor":"sender","revCounter":3,"deletedAt":1600000000999})");
    EXPECT_EQ(compactJson(json["scope"]),
              R"({"mapOriginId":"map-o","sheetOriginIds":["s-o"],"anchorOriginIds":["b-o","a-o"],)"
              R"("ancestorOriginIds":["r-o","p-o"],"memberOriginIds":["b-o","c-o"],"whole":false})");
}

TEST(TransferPayloadTest, MissingPartsReadAsTheirDefaults) {
    // Only the schema is needed. A "since" of null means the same as none.
    const TransferPayload read = TransferPayload::fromJson(OrderedJson::parse(R"({"schema":1,"since":null})"));
    EXPECT_EQ(read.appVersion, QString());
    EXPECT_EQ(read.dbSchemaVersion, 0);
    EXPECT_EQ(read.exportedAt, Timestamp::fromMillisecondsSinceEpoch(0, true));
    EXPECT_TRUE(read.context.isEmpty());
    EXPECT_FALSE(read.since.has_value());
    EXPECT_EQ(read.kind, QStringLiteral("snapshot"));
    EXPECT_FALSE(read.scope.whole);
    EXPECT_TRUE(read.tables.isEmpty());
    EXPECT_FALSE(read.tombstoneHorizon.has_value());

    // Some values of the wrong type count as absent instead of refusing the file. The text "3" as
    // a count is ignored: taken as a number it would not match the zero rows of "nodes". An export
    // time given as text becomes the epoch, and a horizon of 1.5 is dropped.
    const TransferPayload lenient = TransferPayload::fromJson(OrderedJson::parse(
        R"({"schema":1,"exportedAt":"soon","tombstoneHorizon":1.5,"counts":{"nodes":"3"},"app":{"name":7},)"
        R"("scope":{"sheetOriginIds":["s","s","t"],"ancestorOriginIds":["p","p"]},"tables":{"nodes":null}})"));
    EXPECT_EQ(lenient.exportedAt, Timestamp::fromMillisecondsSinceEpoch(0, true));
    EXPECT_FALSE(lenient.tombstoneHorizon.has_value());
    EXPECT_EQ(lenient.scope.sheetOriginIds, (QStringList{"s", "t"})) << "sets keep the first of duplicates";
    EXPECT_EQ(lenient.scope.ancestorOriginIds, (QStringList{"p", "p"})) << "the ancestor list is kept as sent";
    // A table given as null reads as a table without rows.
    EXPECT_EQ(lenient.rowCount(QStringLiteral("nodes")), 0);
}

TEST(TransferPayloadTest, RowValuesReadAsStoredValues) {
    // The value of "u" is 2^53 + 1, which a double cannot hold, so it comes out right only if
    // integers never pass through floating point.
    const TransferPayload read = TransferPayload::fromJson(OrderedJson::parse(
        R"({"schema":1,"tables":{"nodes":[{"t":"x","i":-4,"u":9007199254740993,"r":0.25,"n":null,"yes":true,"no":false}]}})"));
    // Booleans have no stored form of their own and become the integers 1 and 0.
    const SqlRow row = read.rowsOf(QStringLiteral("nodes"))->first().toSqlRow();
    EXPECT_EQ(row, (SqlRow{{"t", QStringLiteral("x")},
                           {"i", qint64(-4)},
                           {"u", qint64(9007199254740993)},
                           {"r", 0.25},
                           {"n", SqlValue()},
                           {"yes", qint64(1)},
                           {"no", qint64(0)}}));
}

// Row after row naming the same columns in another order than the row before: each value is
// found under its own name, read from a document or in one pass.
TEST(TransferPayloadTest, RowsNamingTheirColumnsInAnyOrderKeepEachValueUnderItsName) {
    // The order changes at the second row, stays for the third and changes back at the fourth, so
    // both a repeated and a changed order are covered. The last row leaves out "a".
    const std::string text =
        R"({"schema":1,"tables":{"nodes":[{"a":1,"b":2},{"b":3,"a":4},{"b":5,"a":6},{"a":7,"b":8},{"b":9}]}})";
    // Pairs of a and b. A column missing from a row reads as null, as in the last pair.
    const std::pair<SqlValue, SqlValue> expected[] = {{qint64(1), qint64(2)},
                                                      {qint64(4), qint64(3)},
                                                      {qint64(6), qint64(5)},
                                                      {qint64(7), qint64(8)},
                                                      {SqlValue(), qint64(9)}};
    QByteArray whole = QByteArray::fromStdString(text);
    // For the one-pass reader the text is complete from the start, so the first callback says at
    // once that no more comes. The last callback can supply the text again, because the reader
    // works on the buffer it is given.
    const TransferPayload reads[] = {
        TransferPayload::fromJson(OrderedJson::parse(text)),
        TransferPayload::fromJson(TransferPayloadText::parse(
            whole, [] { return false; }, 64, [&] { return QByteArray::fromStdString(text); })),
    };
    for (const TransferPayload& read : reads) {
        const QList<CompactRow>& rows = *read.rowsOf(QStringLiteral("nodes"));
        // Has to stop the test on failure, since the loop uses the row number as an index into the
        // expected pairs.
        ASSERT_EQ(rows.size(), std::size(expected));
        for (qsizetype i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i].value(QStringLiteral("a")), expected[i].first);
            EXPECT_EQ(rows[i].value(QStringLiteral("b")), expected[i].second);
        }
    }
}

// Type and message are both compared in full, so a change of wording in the reader needs a change
// here.
struct Refusal {
    const char* name;
    const char* json;
    const char* type;
    const char* message;
};

TEST(TransferPayloadTest, RefusedPayloadsNameTheirCause) {
    // The numbers sit at the edges. 9007199254740993 is 2^53 + 1, the first counter refused.
    // 18446744073709551615 is 2^64 - 1 and fits no signed 64-bit integer: in a row it is out of
    // range, as a counter it gives the same message as any above 2^53. 9223372036854776
    // milliseconds is the first count whose microseconds exceed a signed 64-bit integer, at
    // 9223372036854776000 against 9223372036854775807.
    const Refusal refusals[] = {
        {"no schema", R"({})", "ShareMalformed", "no wire-contract version"},
        {"schema as text", R"({"schema":"1"})", "ShareMalformed", "no wire-contract version"},
        {"newer schema", R"({"schema":2})", "ShareUnsupported", "this file uses payload format 2; this build reads up to 1"},
        {"unknown capabilities", R"({"schema":1,"requires":["causality/v1","a","b"]})", "ShareUnsupported",
         "this file needs a, b, which this version of the app does not implement"},
        {"count mismatch", R"({"schema":1,"counts":{"nodes":3},"tables":{"nodes":[{},{}]}})", "ShareMalformed",
         "the file says nodes has 3 rows but carries 2"},
        {"count of an absent table", R"({"schema":1,"counts":{"edges":1}})", "ShareMalformed",
         "the file says edges has 1 rows but carries 0"},
        {"requires not a list", R"({"schema":1,"requires":"causality/v1"})", "ShareMalformed", "requires is not an array"},
        {"capability not a text", R"({"schema":1,"requires":[1]})", "ShareMalformed",
         "requires holds a value that is not a string"},
        {"tables not an object", R"({"schema":1,"tables":[]})", "ShareMalformed", "tables is not an object"},
        {"rows not a list", R"({"schema":1,"tables":{"nodes":{}}})", "ShareMalformed", "tables.nodes is not an array"},
        {"row not an object", R"({"schema":1,"tables":{"nodes":[1]}})", "ShareMalformed",
         "a row of nodes is not an object"},
        {"object in a row", R"({"schema":1,"tables":{"nodes":[{"style_json":{"bold":true}}]}})", "ShareMalformed",
         "nodes.style_json holds a value that is not a text, number or null"},
        {"array in a row", R"({"schema":1,"tables":{"edges":[{"x":[1]}]}})", "ShareMalformed",
         "edges.x holds a value that is not a text, number or null"},
        {"number beyond 64 bits in a row", R"({"schema":1,"tables":{"nodes":[{"x":18446744073709551615}]}})",
         "ShareMalformed", "nodes.x holds a number out of range"},
        {"app not an object", R"({"schema":1,"app":"x"})", "ShareMalformed", "app is not an object"},
        {"app version not a text", R"({"schema":1,"app":{"version":2}})", "ShareMalformed", "app.version is not a string"},
        {"sender not a text", R"({"schema":1,"senderParticipantId":5})", "ShareMalformed",
         "senderParticipantId is not a string"},
        {"context not an object", R"({"schema":1,"context":[1]})", "ShareMalformed", "context is not an object"},
        {"scope not an object", R"({"schema":1,"scope":"all"})", "ShareMalformed", "scope is not an object"},
        {"scope id not a text", R"({"schema":1,"scope":{"memberOriginIds":[1]}})", "ShareMalformed",
         "scope.memberOriginIds holds a value that is not a string"},
        {"whole not a boolean", R"({"schema":1,"scope":{"whole":1}})", "ShareMalformed", "scope.whole is not a boolean"},
        {"tombstone not an object", R"({"schema":1,"tombstones":["x"]})", "ShareMalformed",
         "a tombstone is not an object"},
        {"tombstone without origin",
         R"({"schema":1,"tombstones":[{"table":"nodes","revAuthor":"a","revCounter":1,"deletedAt":0}]})",
         "ShareMalformed", "a tombstone's originId is missing"},
        {"tombstone counter as text",
         R"({"schema":1,"tombstones":[{"table":"nodes","originId":"o","revAuthor":"a","revCounter":"1","deletedAt":0}]})",
         "ShareMalformed", "a tombstone's revCounter is not an integer"},
        {"context counter above 2^53", R"({"schema":1,"context":{"p":9007199254740993}})", "ShareMalformed",
         "context has a counter above 2^53"},
        {"since counter beyond 64 bits", R"({"schema":1,"since":{"p":18446744073709551615}})", "ShareMalformed",
         "since has a counter above 2^53"},
        {"tombstone counter above 2^53",
         R"({"schema":1,"tombstones":[{"table":"nodes","originId":"o","revAuthor":"a","revCounter":9007199254740993,"deletedAt":0}]})",
         "ShareMalformed", "a tombstone has a counter above 2^53"},
        {"export time out of range", R"({"schema":1,"exportedAt":9223372036854775807})", "ShareMalformed",
         "exportedAt is outside the range of dates"},
        {"horizon out of range", R"({"schema":1,"tombstoneHorizon":-9223372036854775807})", "ShareMalformed",
         "tombstoneHorizon is outside the range of dates"},
        {"deletion time out of range",
         R"({"schema":1,"tombstones":[{"table":"nodes","originId":"o","revAuthor":"a","revCounter":1,"deletedAt":9223372036854776}]})",
         "ShareMalformed", "a tombstone's deletedAt is outside the range of dates"},
        {"not an object", R"([1])", "ShareMalformed", "the payload is not an object"},
    };
    // The capability message names just the unknown ones: with "causality/v1", "a" and "b"
    // required, it lists a and b. A count for a table that is absent is checked against 0 rows.
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        try {
            TransferPayload::fromJson(OrderedJson::parse(refusal.json));
            // Reports and goes on with the next case, so one accepted payload does not hide the
            // others.
            ADD_FAILURE() << "accepted";
        } catch (const ShareError& error) {
            // The catch takes the common base of the refusals, so the exact type has to be checked
            // by name.
            EXPECT_STREQ(error.typeName(), refusal.type);
            EXPECT_EQ(error.message(), QString::fromUtf8(refusal.message));
        }
    }
}

// What reading a text gave: the payload, or the refusal's type and message.
std::pair<std::optional<TransferPayload>, QString> outcomeOf(const std::function<TransferPayload()>& read) {
    // On success the text is empty, on refusal there is no payload. Exceptions of other types are
    // not caught and fail the test.
    try {
        return {read(), {}};
    } catch (const ShareError& error) {
        return {std::nullopt, error.text()};
    } catch (const FormatException& error) {
        // The prefix keeps an unreadable text apart from a refusal with the same message.
        return {std::nullopt, QStringLiteral("FormatException: ") + error.message()};
    }
}

// The one-pass reader never builds the document of the rows or of the tombstones, yet must read,
// and refuse, as reading the document does: the first fault in table and row order, and a
// repeated key keeping its first place with its last value.
TEST(TransferPayloadTest, ReadingInOnePassGivesWhatReadingTheDocumentGives) {
    // A repeated key keeps its first place and takes its last value, which decides many of these
    // cases. {"a":{},"a":1} is a good row, since 1 replaces the object. In {"a":1,"b":{},"a":[]}
    // both columns end up bad, and the refusal names a because it stands first. Texts with several
    // faults have to give the same one from both readers.
    const std::string texts[] = {
        compactJson(samplePayload().toJson()),
        R"({"schema":1,"tables":{"nodes":[{"a":1,"b":"x","c":null,"d":1.5,"e":true,"f":-3}],"edges":null}})",
        R"({"tables":{"nodes":[{"x":{}}]},"schema":1})",
        R"({"schema":1,"tables":{"nodes":[{"x":[1]},{"y":{}}],"edges":[{"z":18446744073709551615}]}})",
        R"({"schema":1,"tables":{"edges":[{"a":1}],"nodes":[7]}})",
        R"({"schema":1,"tables":{"nodes":[{"a":{},"b":[]}]}})",
        R"({"schema":1,"tables":{"nodes":[{"b":[],"a":{"deep":[[1]]}}]}})",
        R"({"schema":1,"tables":{"nodes":[{"a":{},"a":1}]}})",
        R"({"schema":1,"tables":{"nodes":[{"a":1,"b":{},"a":[]}]}})",
        R"({"schema":1,"tables":{"nodes":[{"a":1,"a":2}]}})",
        R"({"schema":1,"tables":{"nodes":[{"a":1,"b":2},{"b":3,"a":4},{"a":5},{"c":6,"a":7,"b":8}]}})",
        R"({"schema":1,"tables":{"nodes":[{"a":"x","b":"x"},{"a":"x","b":"y"},{"a":"xy","b":"x"},{"a":null,"b":""},)"
        R"({"a":"x","b":""},{"a":"","b":"x"},{"a":1,"b":"x"},{"a":"1"}],"edges":[{"a":"x"},{"a":"\u00e9"},{"a":"é"}]}})",
        R"({"schema":1,"tables":{"nodes":[{"b":1,"a":2,"b":3,"c":{},"a":[],"c":4},{"c":1,"b":2,"a":3}]}})",
        R"({"schema":1,"tables":{"nodes":[{"b":1,"a":2,"b":3,"c":{},"a":[],"c":4,"a":5}]}})",
        R"({"schema":1,"tables":{"nodes":[{"a":1,"b":2},{"a":3,"b":4,"a":5}]}})",
        R"({"schema":1,"tables":{"nodes":[{"a":1,"b":2,"c":3},{"a":4,"b":5,"b":6},{"a":7,"b":8,"c":9,"a":10}]}})",
        R"({"schema":1,"tables":{"nodes":[{"a":1,"b":2,"c":3},{"a":4,"b":5,"b":{}}]}})",
        R"({"schema":1,"tables":{"nodes":[{"a":1}],"edges":[{"b":2}],"nodes":[{"c":3},{"d":4}]}})",
        R"({"schema":1,"tables":{"nodes":{"x":1},"nodes":[]}})",
        R"({"schema":1,"tables":{"nodes":"rows"}})",
        R"({"schema":1,"tables":{"nodes":[{"a":1}]},"counts":{"nodes":2}})",
        R"({"schema":2,"tables":{"nodes":[1]}})",
        R"({"tables":{"nodes":[1]}})",
        R"({"schema":1,"scope":{"tables":{"nodes":[1]}},"tables":{}})",
        R"([{"tables":{"nodes":[1]}}])",
        R"({"schema":1,"tables":{"nodes":[{"a":1e400}]}})",
        R"({"schema":1,"tables":{"nodes":[{"a":1}]} x)",
        R"({"schema":1,"tables":{"nodes":[{"a":"\ud800"}]}})",
        "{\"schema\":1,\"tables\":{\"nodes\":[{\"a\":\"\xff\"}]}}",
        std::string(70, '[') + std::string(70, ']'),
        // nlohmann ends the text at a NUL: the rest went unread.
        std::string("{\"schema\":1}\0{\"tables\":", 21),
        R"({"schema":1,"tombstones":["x",{"table":"nodes"}]})",
        R"({"schema":1,"tombstones":[[1,2]]})",
        R"({"schema":1,"tombstones":[{"table":"nodes","originId":"o","revAuthor":"a","revCounter":1,"deletedAt":0},)"
        R"({"table":"nodes","originId":{"a":[1,{"b":2}]},"revAuthor":"a","revCounter":1,"deletedAt":0}]})",
        R"({"schema":1,"tombstones":[{"table":"nodes","table":"edges","originId":"o","revAuthor":"a","revCounter":1,)"
        R"("deletedAt":0,"revCounter":2}]})",
        R"({"schema":1,"tombstones":[{"table":"nodes","originId":"o","revAuthor":"a","revCounter":1,"deletedAt":0}],)"
        R"("tombstones":"x"})",
        R"({"schema":1,"tombstones":"x","tombstones":[{"table":"nodes","originId":"o","revAuthor":"a","revCounter":1,)"
        R"("deletedAt":0}]})",
        R"({"schema":1,"tombstones":[{"table":"nodes","originId":"o","revAuthor":"a","revCounter":1,"deletedAt":0}],)"
        R"("tombstones":null})",
        R"({"schema":1,"tombstones":[1],"scope":"all"})",
        R"({"schema":1,"tombstones":{"table":"nodes"}})",
        R"({"schema":1,"scope":{"tombstones":[1]},"tombstones":[]})",
    };
    // Some texts have "tables" or "tombstones" inside the scope or inside an array, where they
    // must not be taken for the payload's own. Others fail as JSON or hold values that do not fit:
    // a number too large for a double, half a surrogate pair, a byte that is not UTF-8, a missing
    // brace. The 70 nested arrays go beyond the 64 that both readers are given.
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const auto document = outcomeOf([&] {
            OrderedJson json = parseJson(text, 64);
            // Both sides check for an object first and throw the same message, so a text that is
            // an array compares equal.
            if (!json.is_object()) throw ShareMalformed(QStringLiteral("not an object"));
            return TransferPayload::fromJson(std::move(json));
        });
        const auto onePass = outcomeOf([&] {
            // A buffer of its own for every text, as the reader may use it up.
            QByteArray whole = QByteArray::fromStdString(text);
            TransferPayloadText read = TransferPayloadText::parse(
                whole, [] { return false; }, 64, [&] { return QByteArray::fromStdString(text); });
            // What is left after the rows and tombstones have been taken out still has to be an
            // object.
            if (!read.rest.is_object()) throw ShareMalformed(QStringLiteral("not an object"));
            return TransferPayload::fromJson(std::move(read));
        });
        // The refusals are compared before the payloads, so a difference shows first as readable
        // text.
        EXPECT_EQ(onePass.second, document.second);
        EXPECT_EQ(onePass.first, document.first);
    }
}

// A document keeps the last of the "tables" given, and the rows of the others were lost without a
// word: the file, which this program never writes so, is refused as damaged.
TEST(TransferPayloadTest, TablesGivenMoreThanOnceRefuseTheFile) {
    // The second "tables" may be a list, null or another object, and may hold the rows or follow
    // them. This is stricter than for a table named twice within "tables", where the last one
    // counts.
    for (const std::string text : {R"({"schema":1,"tables":{"nodes":[{"a":1}]},"tables":[]})",
                                   R"({"schema":1,"tables":[],"tables":{"nodes":[{"a":1}]}})",
                                   R"({"schema":1,"tables":{"nodes":[{"a":1}]},"tables":null})",
                                   R"({"schema":1,"tables":{"nodes":[{"a":1}]},"tables":{"nodes":[{"a":2}]}})"}) {
        SCOPED_TRACE(text);
        QByteArray whole = QByteArray::fromStdString(text);
        // Only ShareMalformed is caught, so a refusal of another type fails the test too.
        try {
            TransferPayload::fromJson(TransferPayloadText::parse(
                whole, [] { return false; }, 64, [&] { return QByteArray::fromStdString(text); }));
            ADD_FAILURE() << "accepted";
        } catch (const ShareMalformed& error) {
            EXPECT_EQ(error.message(), QStringLiteral("tables is given more than once"));
        }
    }
}

// A text that comes a piece at a time is given back page by page as its rows are read: what the
// reader gives for it, rows or the refusal, must be what it gives for the text kept whole, also
// when the text turns out bad only after megabytes of rows, and the text is read again whole only
// then.
TEST(TransferPayloadTest, ATextReadAsItComesReadsAsTheTextKeptWhole) {
    // Each row takes 41 characters, its number and a comma, which makes about 5.6 million bytes in
    // all.
    std::string rows;
    for (int i = 0; i < 120000; ++i)
        rows +=
            (i ? "," : "") + std::string(R"({"origin_id":"n)") + std::to_string(i) + R"(","node_text":"some text"})";
    // The closing brace of the whole object is left off, so each case can add its own ending. The
    // count has to match the number of rows, or the well formed text would be refused.
    const std::string head = R"({"schema":1,"counts":{"nodes":120000},"tables":{"nodes":[)" + rows + "]}";
    // The flag says whether the reader has to ask for the whole text again, which it does for each
    // of the bad texts. In the third case 0xC3 opens a two-byte character, but 0x28 cannot be its
    // second byte.
    const struct Case {
        const char* name;
        std::string text;
        bool readAgain;
    } cases[] = {
        {"well formed", head + "}", false},
        {"a fault after the rows", head + ",\"tail\":[1,}", true},
        {"a byte that is not UTF-8 after the rows", head + ",\"tail\":\"\xc3\x28\"}", true},
        {"a fault before the rows", R"({"schema":1,"x":tru,)" + rows + "}", true},
    };
    // Makes sure the rows stay above 4 MiB, 4'194'304 bytes. Fewer or shorter rows would no longer
    // test a text of which much has been given back.
    ASSERT_GT(head.size(), std::size_t(4) << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the reader in pieces the same object check and message as the document reader
        // below, so the outcomes can be compared directly.
        const auto read = [](const std::function<TransferPayloadText()>& parse) {
            return outcomeOf([&] {
                TransferPayloadText text = parse();
                if (!text.rest.is_object()) throw ShareMalformed(QStringLiteral("not an object"));
                return TransferPayload::fromJson(std::move(text));
            });
        };
        // The expected outcome comes from the document reader, not from a fixed message, so this
        // test does not depend on the parser's wording.
        const auto whole = outcomeOf([&] {
            OrderedJson json = parseJson(c.text, 64);
            if (!json.is_object()) throw ShareMalformed(QStringLiteral("not an object"));
            return TransferPayload::fromJson(std::move(json));
        });
        int readAgain = 0;
        QByteArray arrived;
        // Room for the whole text at once, so the appends do not move the buffer while the reader
        // is in the middle of it.
        arrived.reserve(qsizetype(c.text.size()));
        // Adds the next piece and returns false once everything has arrived. The place to go on
        // from is the buffer's own size, so this holds only while the reader leaves that length
        // alone, even for the parts it has given back.
        const auto more = [&] {
            if (arrived.size() == qsizetype(c.text.size())) return false;
            // The text comes in about 87 pieces. Their size is unrelated to the length of a row,
            // so a piece can end anywhere within one. The last piece is whatever remains.
            arrived.append(c.text.data() + arrived.size(),
                           std::min(qsizetype(65521), qsizetype(c.text.size()) - arrived.size()));
            return true;
        };
        const auto givenBack = read([&] {
            return TransferPayloadText::parse(arrived, more, 64, [&] {
                // Counts how often the reader asks for the text again. The copy comes from the
                // case itself, because the start of the buffer may be gone by then.
                ++readAgain;
                return QByteArray::fromStdString(c.text);
            });
        });
        EXPECT_EQ(givenBack.second, whole.second);
        EXPECT_EQ(givenBack.first, whole.first);
        // Exactly once for a bad text, and not at all for a good one: a needless second reading
        // would give the same payload and show up only here.
        EXPECT_EQ(readAgain, c.readAgain ? 1 : 0);
        // The row count is checked on its own, so that two readers losing the same rows would not
        // pass as equal. The bad texts have no payload to count.
        if (whole.first) { EXPECT_EQ(whole.first->rowCount(QStringLiteral("nodes")), 120000); }
    }
}

// The limit itself, 2^53 or 9007199254740992, is still allowed, while one more is refused above.
// Up to there a double holds every integer exactly.
TEST(TransferPayloadTest, TheLargestExactCounterIsAccepted) {
    const TransferPayload read = TransferPayload::fromJson(OrderedJson::parse(
        R"({"schema":1,"context":{"p":9007199254740992},)"
        R"("tombstones":[{"table":"nodes","originId":"o","revAuthor":"a","revCounter":9007199254740992,"deletedAt":-5}]})"));
    EXPECT_EQ(read.context.counterOf(QStringLiteral("p")), kLargestExactCounter);
    EXPECT_EQ(read.tombstones.first().stamp.counter, kLargestExactCounter);
    // Times before the epoch are valid, so a negative deletion time is kept as it is.
    EXPECT_EQ(read.tombstones.first().deletedAt.millisecondsSinceEpoch(), -5);
}

// An error with a message reads as its type, a colon and the message, and one without reads as the
// type alone. outcomeOf compares these texts, so the type is part of every comparison made with
// it.
TEST(TransferPayloadTest, ErrorTextsNameTheTypeAndMessage) {
    EXPECT_EQ(ShareTooLarge(QStringLiteral("file is larger than 32 MB")).text(),
              QStringLiteral("ShareTooLarge: file is larger than 32 MB"));
    EXPECT_EQ(ShareWrongCredentials().text(), QStringLiteral("ShareWrongCredentials"));
    EXPECT_EQ(ShareNotAShareFile().text(), QStringLiteral("ShareNotAShareFile"));
}

}  // namespace
}  // namespace tarnwell
