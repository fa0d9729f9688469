#pragma once
// A server that answers every request with the start of a valid answer, then one blank every
// 10 ms until the client hangs up or the server goes, ending the answer only after a minute: no
// gap is ever long enough for a receive time-out, so only a total limit ends the request.

#include "tests/support/local_http_server.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tarnwell::test {

class TricklingAnswer {
public:
    TricklingAnswer(std::string head, std::string tail) {
        const auto handler = [this, head, tail](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "application/json", [this, head, tail](size_t, httplib::DataSink& sink) {
                    bool open = sink.write(head.data(), head.size());
                    const auto began = std::chrono::steady_clock::now();
                    while (open && !stopping_ && std::chrono::steady_clock::now() - began < std::chrono::minutes(1)) {
                        open = sink.write(" ", 1);
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    if (open) open = sink.write(tail.data(), tail.size());
                    if (open) sink.done();
                    return open;
                });
        };
        http_.server().Post(".*", handler);
        http_.server().Get(".*", handler);
        http_.start();
    }
    ~TricklingAnswer() {
        stopping_ = true;
        http_.stop();
    }
    QString baseUrl() const { return http_.baseUrl(); }

private:
    LocalHttpServer http_;
    std::atomic<bool> stopping_{false};
};

}  // namespace tarnwell::test
