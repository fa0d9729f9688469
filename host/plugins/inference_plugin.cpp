/*
 * Answers the inference channel by driving ONNX Runtime's C API. Tensor creation, reads and
 * releases are answered at once, while createSession and run go through inBackground: the work
 * runs on a pool thread, and its result returns to the thread of qApp, where it is stored and the
 * reply sent. Sessions and values stay in id-keyed tables until released, so a caller creates a
 * session and input values first, runs with their ids, then reads and releases the outputs.
 * Failures travel as a thrown BridgeFailure until they are turned into an error result.
 */
#include "host/plugins/inference_plugin.h"

#include "bridge/channel_names.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QUuid>
#include <QVariantList>

#include <onnxruntime_c_api.h>

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tarnwell::host {

namespace {

// A failure to report on the channel: its code and ONNX Runtime's (or our) message.
struct BridgeFailure {
    // Goes out unchanged as the channel's error code, so its exact spelling is part of the
    // interface.
    QString code;
    QString message;
};

// BridgeFailure does not derive from std::exception, which is why handle and inBackground catch
// the two kinds separately.
[[noreturn]] void fail(const char* code, const QString& message) {
    throw BridgeFailure{QString::fromLatin1(code), message};
}

// GetApi returns null when the loaded library does not support the header's API version. The
// pointer is fetched once, on the first call.
const OrtApi* ortApi() {
    static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    return api;
}

// Dereferences without a test and so relies on handle having found ortApi() non-null first.
const OrtApi& ort() { return *ortApi(); }

// Turns a C API status into control flow: null means success, anything else is released and thrown
// as a failure under the given code.
void check(OrtStatus* status, const char* code = "ort_error") {
    if (!status) return;
    // The text belongs to the status, so it is copied before the status is released.
    const QString message = QString::fromUtf8(ort().GetErrorMessage(status));
    ort().ReleaseStatus(status);
    fail(code, message);
}

using EnvironmentPtr = std::shared_ptr<OrtEnv>;
using SessionPtr = std::shared_ptr<OrtSession>;
using ValuePtr = std::shared_ptr<OrtValue>;

// Takes over the raw value. It is released when the last holder lets go, be that the values_ table
// or a run still in progress.
ValuePtr ownValue(OrtValue* value) {
    return ValuePtr(value, [](OrtValue* v) { ort().ReleaseValue(v); });
}

// The allocator belongs to ONNX Runtime and must not be released here.
OrtAllocator* defaultAllocator() {
    OrtAllocator* allocator = nullptr;
    check(ort().GetAllocatorWithDefaultOptions(&allocator));
    return allocator;
}

// The arguments of createSession in a form the worker can copy, so it needs nothing from the
// bridge's tables.
struct SessionOptions {
    QString modelPath;
    // Zero, which a missing argument also yields, leaves the thread count to ONNX Runtime.
    int threads = 0;
    QVariantMap config;
    QStringList providers;
};

// Execution providers by the short names ONNX Runtime appends them under; the CPU is always there.
bool isKnownProvider(const QString& name) {
    // The match is case-sensitive: "CoreML" passes, "coreml" is refused. "CPU" is not listed
    // because createSession skips it before asking.
    return name == QLatin1String("XNNPACK") || name == QLatin1String("CoreML");
}

// Runs on a worker thread.
SessionPtr createSession(const EnvironmentPtr& environment, const SessionOptions& request) {
    // The raw options go into a unique_ptr right after creation, so that a later check or fail
    // that throws still releases them.
    OrtSessionOptions* rawOptions = nullptr;
    check(ort().CreateSessionOptions(&rawOptions), "SESSION_OPTIONS_ERROR");
    const std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> options(
        rawOptions, [](OrtSessionOptions* o) { ort().ReleaseSessionOptions(o); });
    if (request.threads != 0)
        check(ort().SetIntraOpNumThreads(options.get(), request.threads), "SESSION_OPTIONS_ERROR");
    // Values go over as text, so a number 1 becomes "1" and a bool true becomes "true". The
    // temporary UTF-8 buffers live until the call returns.
    for (auto it = request.config.cbegin(); it != request.config.cend(); ++it)
        check(ort().AddSessionConfigEntry(options.get(), it.key().toUtf8().constData(),
                                          it.value().toString().toUtf8().constData()),
              "SESSION_OPTIONS_ERROR");
    // Providers are appended in the order requested, which ONNX Runtime takes as their order of
    // preference. One unknown name fails the whole request before the model is loaded.
    for (const QString& provider : request.providers) {
        if (provider == QLatin1String("CPU")) continue;
        if (!isKnownProvider(provider))
            fail("INVALID_PROVIDER", QStringLiteral("Unknown execution provider: ") + provider);
        check(ort().SessionOptionsAppendExecutionProvider(options.get(), provider.toUtf8().constData(), nullptr,
                                                          nullptr, 0),
              "PROVIDER_ERROR");
    }
    OrtSession* session = nullptr;
    // No code is given here, so a model that cannot be loaded is reported under the default
    // "ort_error".
    check(ort().CreateSession(environment.get(), request.modelPath.toUtf8().constData(), options.get(), &session));
    // The session keeps the environment alive.
    return SessionPtr(session, [environment](OrtSession* s) { ort().ReleaseSession(s); });
}

// Reads the names from the model itself, for a run request that names no outputs.
std::vector<std::string> outputNamesOf(OrtSession* session) {
    size_t count = 0;
    check(ort().SessionGetOutputCount(session, &count));
    OrtAllocator* allocator = defaultAllocator();
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        check(ort().SessionGetOutputName(session, i, allocator, &name));
        // The name was allocated by ONNX Runtime for us: copy it first, then give it back to the
        // same allocator.
        names.emplace_back(name);
        check(ort().AllocatorFree(allocator, name));
    }
    return names;
}

// Holds shared pointers, so closing the session or releasing an input during the run takes the
// table entry away but leaves the objects alive until the run is done.
struct RunRequest {
    SessionPtr session;
    // Parallel to inputs: inputNames[i] names inputs[i].
    std::vector<std::string> inputNames;
    std::vector<ValuePtr> inputs;
    // Empty asks for every output of the model; run then fills in the names.
    std::vector<std::string> outputNames;
};

// Runs on a worker thread; the outputs in the order of the requested names.
std::vector<ValuePtr> run(RunRequest& request) {
    // The names are written back into the request because startRun pairs them with the results by
    // index.
    if (request.outputNames.empty()) request.outputNames = outputNamesOf(request.session.get());
    // These arrays point into the strings and values of the request, which must stay unchanged
    // until Run returns.
    std::vector<const char*> inputNames;
    std::vector<const OrtValue*> inputs;
    for (size_t i = 0; i < request.inputs.size(); ++i) {
        inputNames.push_back(request.inputNames[i].c_str());
        inputs.push_back(request.inputs[i].get());
    }
    std::vector<const char*> outputNames;
    for (const std::string& name : request.outputNames) outputNames.push_back(name.c_str());
    // Null entries ask ONNX Runtime to allocate the outputs itself.
    std::vector<OrtValue*> outputs(outputNames.size(), nullptr);
    OrtStatus* status = ort().Run(request.session.get(), nullptr, inputNames.data(), inputs.data(), inputs.size(),
                                  outputNames.data(), outputNames.size(), outputs.data());
    // Outputs are taken into ownership before the status is checked; throwing first would leak
    // whatever a failed run had already produced.
    std::vector<ValuePtr> owned;
    for (OrtValue* output : outputs)
        if (output) owned.push_back(ownValue(output));
    check(status);
    return owned;
}

// Accepts raw bytes in the machine's own byte order (24 bytes give 3 values) or a list of numbers.
// Missing data ends up as an empty list.
std::vector<int64_t> int64Data(const QVariant& data) {
    std::vector<int64_t> values;
    if (data.typeId() == QMetaType::QByteArray) {
        const QByteArray bytes = data.toByteArray();
        if (bytes.size() % qsizetype(sizeof(int64_t)) != 0)
            fail("invalid_arguments", QStringLiteral("The data is not a whole number of 64-bit integers"));
        values.resize(size_t(bytes.size()) / sizeof(int64_t));
        std::memcpy(values.data(), bytes.constData(), size_t(bytes.size()));
        return values;
    }
    for (const QVariant& value : data.toList()) {
        bool ok = false;
        values.push_back(value.toLongLong(&ok));
        if (!ok) fail("invalid_arguments", QStringLiteral("The data holds a value that is no integer"));
    }
    return values;
}

// Converts the dimensions and demands that their product equals elementCount. [2, 3] needs 6
// values, [4, 0] needs none, and an empty shape is a scalar with product 1, so it needs exactly
// one.
std::vector<int64_t> shapeOf(const QVariant& shape, size_t elementCount) {
    std::vector<int64_t> dims;
    unsigned long long product = 1;
    bool empty = false;
    bool tooLarge = false;
    for (const QVariant& dim : shape.toList()) {
        bool ok = false;
        const qlonglong value = dim.toLongLong(&ok);
        if (!ok || value < 0) fail("invalid_arguments", QStringLiteral("A shape dimension is not a count"));
        dims.push_back(value);
        // A zero dimension makes the count 0 whatever the others are, so an overflow is just noted
        // and the loop goes on: a zero may still follow. The division tests for overflow before
        // multiplying, as the wrapped product could match by accident.
        if (value == 0)
            empty = true;
        else if (product > std::numeric_limits<unsigned long long>::max() / (unsigned long long)value)
            tooLarge = true;
        else
            product *= (unsigned long long)value;
    }
    if (empty) product = 0;
    if ((tooLarge && !empty) || product != elementCount)
        fail("invalid_arguments",
             QStringLiteral("shape/data size mismatch: the data holds %1 values, the shape another count")
                 .arg(elementCount));
    return dims;
}

// Lets ONNX Runtime allocate the tensor and copies the data in, so the tensor does not depend on
// the argument buffers after this returns.
ValuePtr createInt64Tensor(const QVariantMap& arguments) {
    const std::vector<int64_t> data = int64Data(arguments.value(QStringLiteral("data")));
    const std::vector<int64_t> shape = shapeOf(arguments.value(QStringLiteral("shape")), data.size());
    OrtValue* raw = nullptr;
    check(ort().CreateTensorAsOrtValue(defaultAllocator(), shape.data(), shape.size(),
                                       ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &raw));
    // Owned before the next check, which may throw.
    ValuePtr tensor = ownValue(raw);
    void* target = nullptr;
    check(ort().GetTensorMutableData(tensor.get(), &target));
    if (!data.empty()) std::memcpy(target, data.data(), data.size() * sizeof(int64_t));
    return tensor;
}

// Answers with the tensor's raw float bytes and its shape. The caller needs both, since the bytes
// alone do not show the dimensions.
QVariantMap floatDataOf(OrtValue* value) {
    int isTensor = 0;
    check(ort().IsTensor(value, &isTensor));
    if (!isTensor) fail("invalid_arguments", QStringLiteral("The value is not a tensor"));
    OrtTensorTypeAndShapeInfo* rawInfo = nullptr;
    check(ort().GetTensorTypeAndShape(value, &rawInfo));
    const std::unique_ptr<OrtTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*)> info(
        rawInfo, [](OrtTensorTypeAndShapeInfo* i) { ort().ReleaseTensorTypeAndShapeInfo(i); });
    ONNXTensorElementDataType type{};
    check(ort().GetTensorElementType(info.get(), &type));
    // The byte count below assumes 4-byte floats, so every other element type is refused here.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        fail("invalid_arguments", QStringLiteral("The value is not a float tensor"));
    size_t rank = 0;
    check(ort().GetDimensionsCount(info.get(), &rank));
    std::vector<int64_t> dims(rank);
    check(ort().GetDimensions(info.get(), dims.data(), rank));
    size_t count = 0;
    check(ort().GetTensorShapeElementCount(info.get(), &count));
    void* data = nullptr;
    check(ort().GetTensorMutableData(value, &data));
    QVariantList shape;
    for (int64_t dim : dims) shape.append(qlonglong(dim));
    // QByteArray copies the buffer, so the answer outlives a later releaseValue. A [1, 3] tensor
    // gives 3 elements and 12 bytes.
    return {{QStringLiteral("data"), QByteArray(static_cast<const char*>(data), qsizetype(count * sizeof(float)))},
            {QStringLiteral("shape"), shape}};
}

bridge::MethodResult failureResult(const BridgeFailure& failure) {
    return bridge::MethodResult::error(failure.code, failure.message);
}

// Gives ids such as "value-" followed by a random UUID. As ids are not reused, a stale one finds
// no entry instead of a newer object.
QString newId(const char* kind) {
    return QString::fromLatin1(kind) + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Runs work on a worker thread and hands its outcome (or failure) to done on the main thread.
template <class Work, class Done>
void inBackground(Work work, Done done, bridge::ResultCallback reply) {
    // The three callables are moved into the task, so anything they need must be captured by value
    // or by shared pointer.
    QThreadPool::globalInstance()->start(
        [work = std::move(work), done = std::move(done), reply = std::move(reply)]() mutable {
            // One of the two is filled: outcome when work returns, failure when it throws.
            std::optional<decltype(work())> outcome;
            std::optional<BridgeFailure> failure;
            try {
                outcome.emplace(work());
            } catch (const BridgeFailure& error) {
                // Nothing may escape here, because an exception leaving a pool thread would end
                // the program.
                failure = error;
            } catch (const std::exception& error) {
                failure = BridgeFailure{QStringLiteral("ort_error"), QString::fromUtf8(error.what())};
            }
            // Queued to the thread of qApp, so done may change the bridge's tables without a lock.
            QMetaObject::invokeMethod(
                qApp,
                [outcome = std::move(outcome), failure = std::move(failure), done = std::move(done),
                 reply = std::move(reply)]() mutable {
                    if (failure) return reply(failureResult(*failure));
                    reply(done(std::move(*outcome)));
                },
                Qt::QueuedConnection);
        });
}

// Must be held by a shared_ptr: background jobs capture shared_from_this() so that the bridge
// outlives them.
class InferenceBridge : public std::enable_shared_from_this<InferenceBridge> {
public:
    void handle(const QString& method, const QVariant& arguments, bridge::ResultCallback reply) {
        try {
            // Tested before any method runs, since every other call into the API goes through
            // ort().
            if (!ortApi())
                fail("ENV_NOT_INITIALIZED", QStringLiteral("This ONNX Runtime does not offer the expected API"));
            // These two reply later. They take reply by const reference, so if they throw before
            // the work starts, it is still usable in the catch blocks below.
            if (method == QLatin1String("createSession")) return startSession(arguments.toMap(), reply);
            if (method == QLatin1String("run")) return startRun(arguments.toMap(), reply);
            reply(answer(method, arguments));
        } catch (const BridgeFailure& failure) {
            reply(failureResult(failure));
        } catch (const std::exception& error) {
            reply(bridge::MethodResult::error(QStringLiteral("ort_error"), QString::fromUtf8(error.what())));
        }
    }

private:
    // The methods answered at once. Those that work on one object take its id as the whole
    // argument.
    bridge::MethodResult answer(const QString& method, const QVariant& arguments) {
        if (method == QLatin1String("createTensorInt64")) {
            const QString id = newId("value");
            // The right side is evaluated first, so a failing tensor leaves no empty entry under
            // the id.
            values_[id] = createInt64Tensor(arguments.toMap());
            return bridge::MethodResult::success(id);
        }
        if (method == QLatin1String("getFloatData"))
            return bridge::MethodResult::success(floatDataOf(find(values_, arguments.toString()).get()));
        if (method == QLatin1String("releaseValue")) {
            // find is called for its failure: erase would silently accept an unknown or already
            // released id.
            find(values_, arguments.toString());
            values_.erase(arguments.toString());
            return bridge::MethodResult::success();
        }
        if (method == QLatin1String("closeSession")) {
            // As with values, an unknown id is an error. A run in progress keeps its own share of
            // the session and completes.
            find(sessions_, arguments.toString());
            sessions_.erase(arguments.toString());
            return bridge::MethodResult::success();
        }
        return bridge::MethodResult::notImplemented();
    }

    // Failures before the work starts are thrown, so reply stays with the caller until then.
    void startSession(const QVariantMap& arguments, const bridge::ResultCallback& reply) {
        SessionOptions request;
        request.modelPath = arguments.value(QStringLiteral("modelPath")).toString();
        if (request.modelPath.isEmpty()) fail("invalid_arguments", QStringLiteral("No model path given"));
        request.threads = arguments.value(QStringLiteral("threads")).toInt();
        request.config = arguments.value(QStringLiteral("config")).toMap();
        request.providers = arguments.value(QStringLiteral("providers")).toStringList();
        // environment() is called here rather than in the worker because environment_ has no lock.
        inBackground([environment = environment(), request] { return createSession(environment, request); },
                     [self = shared_from_this()](SessionPtr session) {
                         const QString id = newId("session");
                         // The id comes into being only after the model has loaded, so no caller
                         // can use a half-made session.
                         self->sessions_[id] = std::move(session);
                         return bridge::MethodResult::success(id);
                     },
                     reply);
    }

    void startRun(const QVariantMap& arguments, const bridge::ResultCallback& reply) {
        RunRequest request;
        // All ids are resolved before the work starts, so an unknown session or value is reported
        // at once and the worker never reads the tables.
        request.session = find(sessions_, arguments.value(QStringLiteral("sessionId")).toString());
        const QVariantMap inputs = arguments.value(QStringLiteral("inputs")).toMap();
        // inputs maps each model input name to a value id.
        for (auto it = inputs.cbegin(); it != inputs.cend(); ++it) {
            request.inputNames.push_back(it.key().toStdString());
            request.inputs.push_back(find(values_, it.value().toString()));
        }
        for (const QString& name : arguments.value(QStringLiteral("outputNames")).toStringList())
            request.outputNames.push_back(name.toStdString());
        inBackground(
            [request]() mutable {
                // run comes first, as it may fill in request.outputNames, which the next line
                // reads.
                std::vector<ValuePtr> outputs = run(request);
                return std::make_pair(request.outputNames, std::move(outputs));
            },
            [self = shared_from_this()](std::pair<std::vector<std::string>, std::vector<ValuePtr>> result) {
                // Answers with output name to value id. Each output is a new entry in values_ that
                // stays until the caller releases it.
                QVariantMap ids;
                for (size_t i = 0; i < result.second.size(); ++i) {
                    const QString id = newId("value");
                    self->values_[id] = std::move(result.second[i]);
                    ids.insert(QString::fromStdString(result.first[i]), id);
                }
                return bridge::MethodResult::success(ids);
            },
            reply);
    }

    // Created on first use and kept. If creation fails, environment_ stays null and the next
    // createSession tries again.
    EnvironmentPtr environment() {
        if (environment_) return environment_;
        OrtEnv* env = nullptr;
        check(ort().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "tarnwell", &env), "ENV_NOT_INITIALIZED");
        environment_ = EnvironmentPtr(env, [](OrtEnv* e) { ort().ReleaseEnv(e); });
        return environment_;
    }

    // Returns a copy of the shared pointer, so the object stays valid even if its entry is erased
    // afterwards.
    template <class Table>
    static typename Table::mapped_type find(const Table& table, const QString& id) {
        auto it = table.find(id);
        if (it == table.end()) fail("unknown_id", QStringLiteral("No such id: ") + id);
        return it->second;
    }

    // Declared first and so destroyed last, after the values and sessions.
    EnvironmentPtr environment_;
    std::map<QString, SessionPtr> sessions_;
    std::map<QString, ValuePtr> values_;
};

}  // namespace

void InferencePlugin::registerWith(PluginRegistrar& registrar) {
    // The handler's copy of this pointer keeps the bridge alive for as long as the handler is
    // registered.
    auto inference = std::make_shared<InferenceBridge>();
    registrar.channels().setMethodHandler(
        QString::fromLatin1(bridge::channels::kInference),
        [inference](const QString& method, const QVariant& arguments, bridge::ResultCallback reply) {
            inference->handle(method, arguments, std::move(reply));
        });
}

}  // namespace tarnwell::host
