/*
 * Runs a tiny ONNX model through the inference channel and checks both its numbers and its
 * failures. Sessions, tensors and outputs stay on the plugin's side and are known here only by
 * string ids: createSession and createTensorInt64 hand out ids, run takes them and answers ids for
 * the outputs, and getFloatData turns an output id into a shape and raw bytes. An id stops working
 * once its value is released or its session closed. Failures arrive as platform errors whose codes
 * separate bad arguments, unknown ids and errors of the runtime itself.
 */
#include "bridge/channel_names.h"
#include "tests/host/host_fixture.h"

#include <QFile>

#include <cstring>
#include <vector>

namespace tarnwell::host {
namespace {

using bridge::channels::kInference;

// Lays the values out as raw bytes in the machine's own byte order, eight per value. The
// QByteArray makes its own copy, so the vector may be a temporary.
QByteArray int64Bytes(const std::vector<qint64>& values) {
    return QByteArray(reinterpret_cast<const char*>(values.data()), qsizetype(values.size() * sizeof(qint64)));
}

// Copies instead of casting the pointer, so the byte array needs no float alignment. Bytes left
// over after the last whole float are dropped: 10 bytes give two floats.
std::vector<float> floatsOf(const QByteArray& bytes) {
    std::vector<float> values(size_t(bytes.size()) / sizeof(float));
    std::memcpy(values.data(), bytes.constData(), values.size() * sizeof(float));
    return values;
}

class InferencePluginTest : public HostPluginsTest {
protected:
    // The model path is inserted last and so replaces one given in the options. A failing call
    // throws PlatformException out of this helper and fails the test that used it.
    QString openSession(const QVariantMap& options = {}) {
        QVariantMap arguments = options;
        arguments.insert(QStringLiteral("modelPath"), QStringLiteral(TW_TINY_ONNX_MODEL));
        return call(kInference, QStringLiteral("createSession"), arguments).toString();
    }

    // Accepts the data either as raw int64 bytes or as a list of integers, and returns the id of
    // the new tensor.
    QString tensor(const QVariant& data, const QVariantList& shape) {
        return call(kInference, QStringLiteral("createTensorInt64"),
                    QVariantMap{{QStringLiteral("data"), data}, {QStringLiteral("shape"), shape}})
            .toString();
    }

    // Two sequences of three tokens; the second ends in padding.
    QVariantMap batchInputs() {
        const QVariantList shape{2, 3};
        // The ids go in as bytes and the other two inputs as lists, so one run covers both forms
        // of tensor data.
        return {{QStringLiteral("input_ids"), tensor(int64Bytes({101, 7592, 102, 101, 102, 0}), shape)},
                {QStringLiteral("attention_mask"), tensor(QVariantList{1, 1, 1, 1, 1, 0}, shape)},
                {QStringLiteral("token_type_ids"), tensor(QVariantList{0, 0, 0, 0, 1, 1}, shape)}};
    }

    // The output list may stay empty: the run then still answers last_hidden_state, as the first
    // test shows.
    static QVariantMap runArguments(const QString& session, const QVariantMap& inputs,
                                    const QVariantList& outputs = {}) {
        return {{QStringLiteral("sessionId"), session},
                {QStringLiteral("inputs"), inputs},
                {QStringLiteral("outputNames"), outputs}};
    }
};

TEST_F(InferencePluginTest, RunsTheModelWithNamedInputsAndReadsItsFloatOutput) {
    const QString session = openSession(
        {{QStringLiteral("threads"), 1},
         {QStringLiteral("config"), QVariantMap{{QStringLiteral("session.intra_op.allow_spinning"), "0"}}}});
    // The map leads from output names to value ids, not to numbers; the data needs the separate
    // getFloatData call.
    const QVariantMap outputs = call(kInference, QStringLiteral("run"), runArguments(session, batchInputs())).toMap();
    ASSERT_EQ(outputs.keys(), QStringList{QStringLiteral("last_hidden_state")});

    const QVariantMap value =
        call(kInference, QStringLiteral("getFloatData"), outputs.value(QStringLiteral("last_hidden_state"))).toMap();
    EXPECT_EQ(value.value(QStringLiteral("shape")).toList(), (QVariantList{2, 3, 4}));
    // Per token: id, mask, type, id * mask.
    const std::vector<float> expected{101, 1, 0, 101, 7592, 1, 0, 7592, 102, 1, 0, 102,
                                      101, 1, 0, 101, 102,  1, 1, 102,  0,   0, 1, 0};
    // The 2 x 3 x 4 shape gives 24 floats, with the last dimension running fastest. The second
    // sequence's middle token has id 102, mask 1 and type 1 and gives 102, 1, 1, 102; its padding
    // token gives 0, 0, 1, 0. Exact comparison works because floats hold whole numbers of this
    // size without rounding.
    EXPECT_EQ(floatsOf(value.value(QStringLiteral("data")).toByteArray()), expected);
}

TEST_F(InferencePluginTest, ReleasedValuesAndClosedSessionsAreForgotten) {
    const QString session = openSession();
    const QVariantMap inputs = batchInputs();
    const QVariantList wanted{QStringLiteral("last_hidden_state")};
    const QString output = call(kInference, QStringLiteral("run"), runArguments(session, inputs, wanted))
                               .toMap()
                               .value(QStringLiteral("last_hidden_state"))
                               .toString();

    call(kInference, QStringLiteral("releaseValue"), output);
    EXPECT_EQ(errorCode(kInference, QStringLiteral("getFloatData"), output), QStringLiteral("unknown_id"));
    // Releasing twice is an error as well, not a silent success.
    EXPECT_EQ(errorCode(kInference, QStringLiteral("releaseValue"), output), QStringLiteral("unknown_id"));

    call(kInference, QStringLiteral("closeSession"), session);
    // The input tensors have not been released by this test; the session id is the one it gave up.
    EXPECT_EQ(errorCode(kInference, QStringLiteral("run"), runArguments(session, inputs)),
              QStringLiteral("unknown_id"));
    EXPECT_EQ(errorCode(kInference, QStringLiteral("closeSession"), session), QStringLiteral("unknown_id"));
}

TEST_F(InferencePluginTest, TensorsWhoseDataDoesNotFillTheShapeAreRefused) {
    struct Case {
        const char* name;
        QVariant data;
        QVariantList shape;
    };
    // The data must hold exactly as many values as the product of the dimensions. Three values do
    // not fill 1 x 4, five do not fit 2 x 2, and 12 bytes are one and a half int64 values. The
    // shape {-1, 0} has the product 0, which agrees with its empty data, so only a check of the
    // sign catches it. Three dimensions of 2^40 multiply to 2^120, far beyond 64 bits, so the
    // overflow has to be noticed during the multiplication.
    const Case cases[] = {
        {"too few values", QVariantList{1, 2, 3}, {1, 4}},
        {"too many values", int64Bytes({1, 2, 3, 4, 5}), {2, 2}},
        {"bytes that are no whole int64", QByteArray(12, '\0'), {1, 2}},
        {"negative dimension", QVariantList{}, {-1, 0}},
        {"value that is no integer", QVariantList{1, QStringLiteral("two")}, {1, 2}},
        {"shape whose product overflows", QVariantList{1}, {1LL << 40, 1LL << 40, 1LL << 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorCode(kInference, QStringLiteral("createTensorInt64"),
                            QVariantMap{{QStringLiteral("data"), c.data}, {QStringLiteral("shape"), c.shape}}),
                  QStringLiteral("invalid_arguments"));
    }
    // A dimension of zero is valid: 0 x 3 needs no values, and the empty tensor still gets an id.
    EXPECT_FALSE(tensor(QVariantList{}, {0, 3}).isEmpty());
}

TEST_F(InferencePluginTest, RuntimeFailuresCarryTheirCodeAndMessage) {
    QTemporaryDir dir;
    const QString garbage = dir.filePath(QStringLiteral("broken.onnx"));
    QFile file(garbage);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a model");
    file.close();

    struct Case {
        const char* name;
        QVariantMap arguments;
        const char* code;
    };
    const QString model = QStringLiteral(TW_TINY_ONNX_MODEL);
    // The provider and configuration cases name a model that loads, so their failure comes from
    // the options. Quantum is no provider name at all, while CoreML is one that this build lacks,
    // and the two have different codes. A missing file and an unreadable model share the code
    // ort_error.
    const Case cases[] = {
        {"missing file", {{QStringLiteral("modelPath"), dir.filePath(QStringLiteral("absent.onnx"))}}, "ort_error"},
        {"file that is no model", {{QStringLiteral("modelPath"), garbage}}, "ort_error"},
        {"unknown execution provider",
         {{QStringLiteral("modelPath"), model}, {QStringLiteral("providers"), QStringList{QStringLiteral("Quantum")}}},
         "INVALID_PROVIDER"},
        {"provider missing from this build",
         {{QStringLiteral("modelPath"), model}, {QStringLiteral("providers"), QStringList{QStringLiteral("CoreML")}}},
         "PROVIDER_ERROR"},
        {"configuration entry without key",
         {{QStringLiteral("modelPath"), model}, {QStringLiteral("config"), QVariantMap{{QString(), "1"}}}},
         "SESSION_OPTIONS_ERROR"},
        {"no model path", {}, "invalid_arguments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The exception is caught here rather than through errorCode because the message is
        // checked too. Without the explicit failure, a session that opened would pass unnoticed.
        try {
            call(kInference, QStringLiteral("createSession"), c.arguments);
            ADD_FAILURE() << "the session was created";
        } catch (const PlatformException& error) {
            EXPECT_EQ(error.code(), QString::fromLatin1(c.code));
            EXPECT_FALSE(error.message().isEmpty());
        }
    }
}

TEST_F(InferencePluginTest, ARunWithoutAllInputsOrOnAnIntegerTensorFails) {
    const QString session = openSession();
    QVariantMap inputs = batchInputs();
    // Taking the id out of the map leaves the tensor itself alive, so the id can be used again
    // below.
    const QString ids = inputs.take(QStringLiteral("input_ids")).toString();
    EXPECT_EQ(errorCode(kInference, QStringLiteral("run"), runArguments(session, inputs)), QStringLiteral("ort_error"));
    // The id is known but belongs to an int64 tensor, so the code is invalid_arguments and not
    // unknown_id.
    EXPECT_EQ(errorCode(kInference, QStringLiteral("getFloatData"), ids), QStringLiteral("invalid_arguments"));
    // With all three names present again, the run now fails on an id that was never handed out.
    inputs.insert(QStringLiteral("input_ids"), QStringLiteral("value-unknown"));
    EXPECT_EQ(errorCode(kInference, QStringLiteral("run"), runArguments(session, inputs)),
              QStringLiteral("unknown_id"));
}

}  // namespace
}  // namespace tarnwell::host
