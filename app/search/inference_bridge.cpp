/*
 * Carries each inference operation as one method call over the channel, packing the arguments into
 * variants and unpacking the reply. Sessions and tensors are known here by string handles alone. A
 * caller creates a session and its input tensors, runs them, reads an output, then releases every
 * value handle and finally closes the session.
 */
#include "app/search/inference_bridge.h"

#include "app/core/channel.h"
#include "bridge/channel_names.h"

#include <QVariantList>
#include <QVariantMap>

#include <cstring>

namespace tarnwell {

namespace {

class ChannelInferenceBridge final : public InferenceBridge {
public:
    QCoro::Task<QString> createSession(QString modelPath) override {
        const QVariantMap arguments{{QStringLiteral("modelPath"), modelPath}};
        auto call = channel_.invoke(QStringLiteral("createSession"), arguments);
        co_return (co_await std::move(call)).toString();
    }

    QCoro::Task<QString> createTensorInt64(std::vector<qint64> data, std::vector<qint64> shape) override {
        QVariantList dims;
        for (const qint64 dim : shape) dims.append(dim);
        // The ids travel as raw bytes in the machine's own byte order, eight per id, so three ids
        // make 24 bytes. QByteArray copies them, so the message doesn't depend on the vector.
        const QByteArray bytes(reinterpret_cast<const char*>(data.data()), qsizetype(data.size() * sizeof(qint64)));
        const QVariantMap arguments{{QStringLiteral("data"), bytes}, {QStringLiteral("shape"), dims}};
        auto call = channel_.invoke(QStringLiteral("createTensorInt64"), arguments);
        co_return (co_await std::move(call)).toString();
    }

    QCoro::Task<QMap<QString, QString>> run(QString sessionId, QMap<QString, QString> inputs) override {
        QVariantMap named;
        for (auto it = inputs.cbegin(); it != inputs.cend(); ++it) named.insert(it.key(), it.value());
        const QVariantMap arguments{{QStringLiteral("sessionId"), sessionId}, {QStringLiteral("inputs"), named}};
        auto call = channel_.invoke(QStringLiteral("run"), arguments);
        // A reply that is not a map converts to an empty one, so the caller sees a run without
        // outputs rather than an error.
        const QVariantMap outputs = (co_await std::move(call)).toMap();
        QMap<QString, QString> values;
        for (auto it = outputs.cbegin(); it != outputs.cend(); ++it) values.insert(it.key(), it.value().toString());
        co_return values;
    }

    QCoro::Task<std::vector<double>> readValue(QString valueId) override {
        auto call = channel_.invoke(QStringLiteral("getFloatData"), valueId);
        const QByteArray bytes = (co_await std::move(call)).toMap().value(QStringLiteral("data")).toByteArray();
        // The division drops a trailing partial float: 10 bytes give two floats. A reply without
        // "data" gives an empty vector. Copying the bytes into real floats avoids reading them
        // through a pointer that may not be aligned for float.
        std::vector<float> floats(size_t(bytes.size()) / sizeof(float));
        std::memcpy(floats.data(), bytes.constData(), floats.size() * sizeof(float));
        co_return std::vector<double>(floats.begin(), floats.end());
    }

    QCoro::Task<> releaseValue(QString valueId) override {
        auto call = channel_.invoke(QStringLiteral("releaseValue"), valueId);
        co_await std::move(call);
    }

    QCoro::Task<> closeSession(QString sessionId) override {
        auto call = channel_.invoke(QStringLiteral("closeSession"), sessionId);
        co_await std::move(call);
    }

private:
    Channel channel_{QString::fromLatin1(bridge::channels::kInference)};
};

}  // namespace

// Each call makes a new bridge with its own Channel object on the same channel name.
std::shared_ptr<InferenceBridge> channelInferenceBridge() { return std::make_shared<ChannelInferenceBridge>(); }

}  // namespace tarnwell
