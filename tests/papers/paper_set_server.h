/*
 * Answers /topic-map/ requests from files on disk, so that tests can count what a client fetches
 * and see how it copes when a download goes wrong. Each request is counted first, then answered by
 * the failure set for its path, else by replacement bytes, else by the file. Handlers run on the
 * server's threads while the test calls the setters and counters, so both sides share their state
 * under one mutex. Destruction wakes waiting bodies before it stops the server.
 */
#pragma once
// The builder's paper data set served over 127.0.0.1, the way a download host serves it, with
// request counts per path and failures on demand.

#include "tests/support/gzipped.h"
#include "tests/support/local_http_server.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwell::test {

// The folder the test build's data-set builder wrote.
QString paperSetFolder();

class PaperSetServer {
public:
    enum class Failure { notFound, serverError, stall, reset, endless, encodingBomb, trickle, redirectAway };

    explicit PaperSetServer(QString root = paperSetFolder() + QStringLiteral("/topic-map")) : root_(std::move(root)) {
        server_.server().Get(R"(/topic-map/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
            const std::string path = request.matches[1];
            // What the answer depends on is copied under the lock, which is gone before the file
            // is read, so a slow read doesn't hold up other requests or the test's own calls.
            std::optional<Failure> failure;
            std::string replacement;
            {
                std::lock_guard lock(mutex_);
                ++counts_[path];
                if (auto found = failures_.find(path); found != failures_.end()) failure = found->second;
                if (auto found = replaced_.find(path); found != replaced_.end()) replacement = found->second;
            }
            if (failure) return fail(*failure, response);
            // Empty replacement bytes count as none, so the file on disk is served instead.
            if (!replacement.empty()) {
                response.set_content(replacement, "application/octet-stream");
                return;
            }
            QFile file(root_ + u'/' + QString::fromStdString(path));
            // A path with ".." anywhere in it gets the same 404 as a missing file, and no open is
            // tried.
            if (path.find("..") != std::string::npos || !file.open(QIODevice::ReadOnly)) {
                response.status = 404;
                return;
            }
            const QByteArray bytes = file.readAll();
            response.set_content(bytes.toStdString(), "application/octet-stream");
        });
        server_.start();
    }
    ~PaperSetServer() {
        {
            // Set under the mutex so that a body between its check of released_ and its sleep
            // can't miss the wake-up. It comes before stop() because a stalled body waits for
            // nothing else.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_signal_.notify_all();
        server_.stop();
    }

    QString baseUrl() const { return server_.baseUrl(); }
    // Lasts for every request to the path until heal(), which brings back a replacement if one is
    // set, or else the file.
    void failWith(const std::string& path, Failure failure) {
        std::lock_guard lock(mutex_);
        failures_[path] = failure;
    }
    void heal(const std::string& path) {
        std::lock_guard lock(mutex_);
        failures_.erase(path);
    }
    // Serves other bytes under a path.
    void replace(const std::string& path, std::string bytes) {
        std::lock_guard lock(mutex_);
        replaced_[path] = std::move(bytes);
    }
    int count(const std::string& path) const {
        std::lock_guard lock(mutex_);
        const auto found = counts_.find(path);
        return found == counts_.end() ? 0 : found->second;
    }
    int total() const {
        std::lock_guard lock(mutex_);
        int sum = 0;
        for (const auto& [path, count] : counts_) sum += count;
        return sum;
    }
    int totalUnder(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        int sum = 0;
        for (const auto& [path, count] : counts_)
            if (path.rfind(prefix, 0) == 0) sum += count;
        return sum;
    }
    // Stalled requests that have begun and are waiting.
    int stalled() const { return stalled_.load(); }

private:
    void fail(Failure failure, httplib::Response& response) {
        switch (failure) {
        case Failure::notFound: response.status = 404; return;
        case Failure::serverError: response.status = 500; return;
        case Failure::stall:
            response.set_chunked_content_provider("application/octet-stream",
                                                  [this](size_t, httplib::DataSink& sink) {
                                                      // One byte goes out first, so the client is stuck in
                                                      // the middle of a body and not waiting for the
                                                      // answer to begin.
                                                      sink.write("{", 1);
                                                      ++stalled_;
                                                      std::unique_lock lock(mutex_);
                                                      released_signal_.wait(lock, [this] { return released_; });
                                                      return false;
                                                  });
            return;
        case Failure::reset:
            // Announces 1000 bytes, sends 4 and gives up, so the client sees the body end before
            // the promised length.
            response.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
                sink.write("{\"a\"", 4);
                return false;
            });
            return;
        case Failure::redirectAway:
            // Another host: the client follows redirects only within the origin.
            response.set_redirect("http://127.0.0.2:9/elsewhere.json");
            return;
        case Failure::encodingBomb: {
            // Far more than the client inflates of a transfer-encoded body before it gives up.
            static const std::string bomb = gzipped(QByteArray(64 * 1024 * 1024, ' ')).toStdString();
            response.set_header("Content-Encoding", "gzip");
            response.set_content(bomb, "application/octet-stream");
            return;
        }
        case Failure::trickle:
            // A byte every few milliseconds, never the end, until the server goes.
            response.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                std::unique_lock lock(mutex_);
                if (released_signal_.wait_for(lock, std::chrono::milliseconds(5), [this] { return released_; })) return false;
                // Unlocked before the write, which may block on a slow client while others need
                // the mutex.
                lock.unlock();
                return sink.write(" ", 1);
            });
            return;
        case Failure::endless:
            response.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
                static const std::string block(64 * 1024, ' ');
                // Doesn't look at released_; a failing write ends it, as when the client hangs up.
                return sink.write(block.data(), block.size());
            });
            return;
        }
    }

    QString root_;
    // Declared before the mutex and the maps, hence destroyed after them; the destructor's body
    // therefore stops it while they still exist.
    LocalHttpServer server_;
    // Guards released_ and the three maps.
    mutable std::mutex mutex_;
    std::condition_variable released_signal_;
    bool released_ = false;
    // Goes up once per stalled body and isn't lowered afterwards; atomic, so stalled() needs no
    // lock.
    std::atomic<int> stalled_{0};
    std::map<std::string, int> counts_;
    std::map<std::string, Failure> failures_;
    std::map<std::string, std::string> replaced_;
};

}  // namespace tarnwell::test
