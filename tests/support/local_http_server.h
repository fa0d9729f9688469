#pragma once
// A cpp-httplib server on 127.0.0.1 at a free port, on its own thread, that records every request
// it answers. Register handlers on server() before start().

#include <QString>

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::test {

class LocalHttpServer {
public:
    struct Recorded {
        std::string method;
        std::string path;
        httplib::Headers headers;
        std::string body;
    };

    LocalHttpServer() {
        // One request per connection, so stopping never waits for an idle keep-alive.
        server_.set_keep_alive_max_count(1);
        // After routing the body has been read; a streamed response has not begun yet.
        server_.set_post_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            std::lock_guard lock(mutex_);
            requests_.push_back({request.method, request.path, request.headers, request.body});
        });
    }
    ~LocalHttpServer() { stop(); }

    httplib::Server& server() { return server_; }

    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    void stop() {
        if (!thread_.joinable()) return;
        server_.stop();
        thread_.join();
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    std::vector<Recorded> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Recorded> requests_;
};

}  // namespace tarnwell::test
