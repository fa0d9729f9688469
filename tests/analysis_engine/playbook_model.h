#pragma once
// A fake Ollama on 127.0.0.1 that plays the model of a whole analysis, choosing each reply by the
// node the request is about (the "(key …)" of its prompt) and by how many turns the request has had:
// the digest calls the manifest, then answers in text; an expansion first reads the files its
// children cite, then adds them, or declares a leaf when the playbook has no child for the node.
// Children whose evidence files no longer exist under the project root are left out, as a model
// reading the project would. A node's reply can be replaced, delayed or held until released.

#include "tests/support/scripted_model_server.h"

#include <QDir>
#include <QtGlobal>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::test {

struct PlayedChild {
    std::string key;
    std::string title;
    std::vector<std::string> evidence;
};

class PlaybookModel {
public:
    // Node key ("" for the digest) and turn → the reply to give instead of the played one.
    using Override = std::function<std::optional<ScriptedModel::Reply>(const std::string& key, int turn)>;

    PlaybookModel(QString projectRoot, std::map<std::string, std::vector<PlayedChild>> children,
                  Override override = {}, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : root_(std::move(projectRoot)), children_(std::move(children)), override_(std::move(override)), delay_(delay) {
        http_.server().Post("/api/chat", [this](const httplib::Request& request, httplib::Response& response) {
            const OrderedJson body = OrderedJson::parse(request.body);
            const std::string key = nodeKeyOf(body);
            int turn = 0;
            for (const auto& message : body.at("messages"))
                if (message.value("role", "") == "assistant") ++turn;
            {
                std::lock_guard lock(mutex_);
                asked_.push_back(key);
                const std::vector<std::string> texts = contentsWithRole(body, "user");
                if (!texts.empty()) prompts_.emplace(key, texts.front());
            }
            const ScriptedModel::Reply reply = replyFor(key, turn);
            const bool held = isHeld(key, turn);
            const auto received = std::chrono::steady_clock::now();
            response.set_chunked_content_provider(
                "application/x-ndjson", [this, reply, held, received](size_t, httplib::DataSink& sink) {
                    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
                    while (held && !released_ && !stopping_) {
                        if (!sink.write("\n", 1)) return false;
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    for (const std::string& chunk : reply.chunks)
                        if (!sink.write(chunk.data(), chunk.size())) return false;
                    if (reply.dropped) return false;
                    sink.done();
                    replyTime_ += std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - received)
                                      .count();
                    return true;
                });
        });
        http_.start();
    }
    ~PlaybookModel() {
        stopping_ = true;
        http_.stop();
    }

    QString baseUrl() const { return http_.baseUrl(); }
    // The replies of that node's requests from the given turn on wait until release().
    void hold(std::string key, int fromTurn = 0) {
        std::lock_guard lock(mutex_);
        held_ = std::move(key);
        heldFromTurn_ = fromTurn;
        released_ = false;
    }
    void release() { released_ = true; }
    // The node key of every request so far ("" for the digest), in order.
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // The user prompt of the first request about the node, "" when none came.
    std::string promptOf(const std::string& key) const {
        std::lock_guard lock(mutex_);
        const auto found = prompts_.find(key);
        return found == prompts_.end() ? std::string() : found->second;
    }
    // From receiving each request to the end of its reply, summed over the requests so far.
    std::chrono::microseconds replyTime() const { return std::chrono::microseconds(replyTime_.load()); }

private:
    bool isHeld(const std::string& key, int turn) const {
        std::lock_guard lock(mutex_);
        return !held_.empty() && key == held_ && turn >= heldFromTurn_;
    }

    static std::string nodeKeyOf(const OrderedJson& body) {
        static const QRegularExpression keyPattern(QStringLiteral("\\(key ([^)]+)\\)\\."));
        for (const std::string& text : contentsWithRole(body, "user")) {
            const QRegularExpressionMatch match = keyPattern.match(QString::fromStdString(text));
            if (match.hasMatch()) return match.captured(1).toStdString();
        }
        return {};
    }

    ScriptedModel::Reply replyFor(const std::string& key, int turn) const {
        if (override_)
            if (std::optional<ScriptedModel::Reply> replaced = override_(key, turn)) return *replaced;
        if (key.empty()) {
            if (turn == 0) return ollamaCalls(OrderedJson::array({{{"name", "code_manifest"}, {"arguments", OrderedJson::object()}}}));
            return ollamaText("A small web shop in Python.");
        }
        OrderedJson nodes = OrderedJson::array();
        std::set<std::string> paths;
        if (const auto found = children_.find(key); found != children_.end())
            for (const PlayedChild& child : found->second) {
                const bool present = std::all_of(child.evidence.begin(), child.evidence.end(), [this](const std::string& path) {
                    return QFileInfo::exists(QDir(root_).filePath(QString::fromStdString(path)));
                });
                if (!present) continue;
                nodes.push_back({{"key", child.key}, {"title", child.title}, {"detail", "What it does."},
                                 {"evidence", child.evidence}});
                paths.insert(child.evidence.begin(), child.evidence.end());
            }
        if (nodes.empty())
            return ollamaCalls(OrderedJson::array(
                {{{"name", "map_declare_leaf"}, {"arguments", {{"reason", "Nothing meaningful is beneath it."}}}}}));
        if (turn == 0) {
            OrderedJson reads = OrderedJson::array();
            for (const std::string& path : paths)
                reads.push_back({{"name", "code_read_file"}, {"arguments", {{"path", path}}}});
            return ollamaCalls(reads);
        }
        return ollamaCalls(OrderedJson::array({{{"name", "map_add_nodes"}, {"arguments", {{"nodes", nodes}}}}}));
    }

    LocalHttpServer http_;
    QString root_;
    std::map<std::string, std::vector<PlayedChild>> children_;
    Override override_;
    std::chrono::milliseconds delay_;
    std::string held_;
    int heldFromTurn_ = 0;
    std::atomic<bool> released_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<qint64> replyTime_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
    std::map<std::string, std::string> prompts_;
};

}  // namespace tarnwell::test
