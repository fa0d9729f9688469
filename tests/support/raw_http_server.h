#pragma once
// A server on 127.0.0.1 that writes the exact bytes a test scripts, for behaviour no HTTP library
// produces: informational answers, trickling, a close short of the stated length. Each
// connection's request (head and body) is read whole, then handed to the script with the socket;
// the connection is closed when the script returns. Connections are answered side by side.

#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::test {

class RawHttpServer {
public:
    using Script = std::function<void(RawHttpServer& server, int connection, const std::string& request)>;

    explicit RawHttpServer(Script script) : script_(std::move(script)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listening socket");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawHttpServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    bool stopping() const { return stopping_; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Writes all of the bytes; false once the client has gone.
    static bool write(int connection, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }
    // One byte at a time with the pause between them, until the bytes end, the client goes or the
    // server stops.
    bool trickle(int connection, const std::string& bytes, std::chrono::milliseconds pause) const {
        for (const char byte : bytes) {
            if (stopping_ || !write(connection, std::string(1, byte))) return false;
            std::this_thread::sleep_for(pause);
        }
        return true;
    }

private:
    void serve() {
        std::vector<std::thread> connections;
        while (!stopping_) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) break;
            connections.emplace_back([this, connection] { answer(connection); });
        }
        for (std::thread& connection : connections) connection.join();
    }

    void answer(int connection) {
        const std::string request = readRequest(connection);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        if (!request.empty()) script_(*this, connection, request);
        ::shutdown(connection, SHUT_WR);
        // Lets the client read to the end before the socket goes, so the close is no reset.
        pollfd wait{connection, POLLIN, 0};
        char sink[4096];
        while (!stopping_ && ::poll(&wait, 1, 200) > 0 && ::recv(connection, sink, sizeof sink, 0) > 0) {
        }
        ::close(connection);
    }

    static std::string readRequest(int connection) {
        std::string request;
        char buffer[4096];
        size_t headEnd = std::string::npos;
        size_t wanted = 0;
        while (true) {
            if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
                headEnd += 4;
                const size_t at = request.find("Content-Length: ");
                wanted = at != std::string::npos && at < headEnd ? std::stoul(request.substr(at + 16)) : 0;
            }
            if (headEnd != std::string::npos && request.size() >= headEnd + wanted) return request;
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) return request;
            request.append(buffer, size_t(got));
        }
    }

    Script script_;
    int listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace tarnwell::test
