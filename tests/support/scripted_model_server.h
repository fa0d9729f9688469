#pragma once
// A fake model server on 127.0.0.1 that answers the n-th streamed request with the n-th scripted
// reply (the last one again when they run out), written in separate chunks, and optionally lists
// models. A reply may be held open until the server goes away, or dropped after its chunks.

#include "app/core/json.h"
#include "tests/support/local_http_server.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::test {

class ScriptedModel {
public:
    struct Reply {
        std::vector<std::string> chunks;
        bool held = false;     // keep the stream open after the chunks
        bool dropped = false;  // close the connection after the chunks, without ending the body
    };
    // GET /v1/models: the ids as an OpenAI-style list, or the status alone when it is not 200.
    struct ModelList {
        std::vector<std::string> ids;
        int status = 200;
    };

    ScriptedModel(const char* path, const char* contentType, std::vector<Reply> replies,
                  std::optional<ModelList> models = std::nullopt)
        : replies_(std::move(replies)) {
        http_.server().Post(path, [this, type = std::string(contentType)](const httplib::Request&,
                                                                          httplib::Response& response) {
            const size_t n = std::min(served_++, replies_.size() - 1);
            const Reply reply = replies_[n];
            response.set_chunked_content_provider(type, [this, reply](size_t, httplib::DataSink& sink) {
                for (const std::string& chunk : reply.chunks) {
                    if (!sink.write(chunk.data(), chunk.size())) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (reply.dropped) return false;
                while (reply.held && !released_) {
                    if (!sink.write("\n", 1)) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                sink.done();
                return true;
            });
        });
        if (models)
            http_.server().Get("/v1/models", [list = *models](const httplib::Request&, httplib::Response& response) {
                response.status = list.status;
                if (list.status != 200) return;
                OrderedJson data = OrderedJson::array();
                for (const std::string& id : list.ids) data.push_back({{"id", id}, {"object", "model"}});
                response.set_content(OrderedJson{{"object", "list"}, {"data", data}}.dump(), "application/json");
            });
        http_.start();
    }
    ~ScriptedModel() {
        released_ = true;
        http_.stop();
    }

    QString baseUrl() const { return http_.baseUrl(); }
    // The streamed requests' bodies, parsed.
    std::vector<OrderedJson> bodies() const {
        std::vector<OrderedJson> parsed;
        for (const auto& request : http_.requests())
            if (request.method == "POST") parsed.push_back(OrderedJson::parse(request.body));
        return parsed;
    }
    size_t served() const { return served_; }

private:
    LocalHttpServer http_;
    std::vector<Reply> replies_;
    std::atomic<size_t> served_{0};
    std::atomic<bool> released_{false};
};

// The contents of the messages with this role in a request body.
inline std::vector<std::string> contentsWithRole(const OrderedJson& body, const char* role) {
    std::vector<std::string> contents;
    for (const auto& message : body.at("messages"))
        if (message.value("role", "") == role && message.contains("content") && message["content"].is_string())
            contents.push_back(message["content"].get<std::string>());
    return contents;
}

// --- Ollama lines and OpenAI-compatible events ---------------------------------------------------

inline std::string ollamaLine(const OrderedJson& message, bool done = false) {
    OrderedJson line{{"message", message}, {"done", done}};
    if (done) line["done_reason"] = "stop";
    return line.dump() + "\n";
}

inline ScriptedModel::Reply ollamaText(const std::string& text) {
    return {{ollamaLine({{"role", "assistant"}, {"content", text}}),
             ollamaLine({{"role", "assistant"}, {"content", ""}}, true)}};
}

// One streamed turn that asks for the given calls ({"name", "arguments"} each) natively.
inline ScriptedModel::Reply ollamaCalls(const OrderedJson& calls) {
    OrderedJson toolCalls = OrderedJson::array();
    for (const auto& call : calls) toolCalls.push_back({{"function", call}});
    return {{ollamaLine({{"role", "assistant"}, {"content", ""}, {"tool_calls", toolCalls}}),
             ollamaLine({{"role", "assistant"}, {"content", ""}}, true)}};
}

inline std::string sse(const OrderedJson& event) { return "data: " + event.dump() + "\n\n"; }

inline ScriptedModel::Reply openAiText(const std::vector<std::string>& pieces) {
    ScriptedModel::Reply reply;
    for (const auto& piece : pieces) reply.chunks.push_back(sse({{"choices", {{{"delta", {{"content", piece}}}}}}}));
    reply.chunks.push_back("data: [DONE]\n\n");
    return reply;
}

// Reasoning first, then the text, each as its own event; the events cut into chunks of `size`
// bytes, so events arrive split across reads.
inline std::vector<std::string> oddChunks(const std::string& all, size_t size = 7) {
    std::vector<std::string> chunks;
    for (size_t at = 0; at < all.size(); at += size) chunks.push_back(all.substr(at, size));
    return chunks;
}

inline ScriptedModel::Reply openAiReply(const std::string& reasoning, const std::vector<std::string>& pieces,
                                        bool dropped = false, bool held = false) {
    std::string all;
    if (!reasoning.empty()) all += sse({{"choices", {{{"delta", {{"reasoning_content", reasoning}}}}}}});
    for (const auto& piece : pieces) all += sse({{"choices", {{{"delta", {{"content", piece}}}}}}});
    if (!dropped && !held) all += "data: [DONE]\n\n";
    ScriptedModel::Reply reply{oddChunks(all)};
    reply.dropped = dropped;
    reply.held = held;
    return reply;
}

inline ScriptedModel::Reply ollamaReply(const std::string& reasoning, const std::vector<std::string>& pieces,
                                        bool dropped = false) {
    std::string all;
    if (!reasoning.empty()) all += ollamaLine({{"role", "assistant"}, {"content", ""}, {"thinking", reasoning}});
    for (const auto& piece : pieces) all += ollamaLine({{"role", "assistant"}, {"content", piece}});
    if (!dropped) all += ollamaLine({{"role", "assistant"}, {"content", ""}}, true);
    ScriptedModel::Reply reply{oddChunks(all, 11)};
    reply.dropped = dropped;
    return reply;
}

}  // namespace tarnwell::test
