#pragma once
// A scriptable LM Studio on 127.0.0.1: the two model lists over HTTP and the WebSocket at "/llm",
// on one port, on the test's own event loop. It records what it was asked.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <map>
#include <memory>
#include <optional>

namespace tarnwell::test {

class FakeLmStudio {
public:
    // One frame the server sends; close ends the connection instead.
    struct Frame {
        QByteArray data;
        bool binary = false;
        bool close = false;
    };
    static Frame text(const char* json) { return Frame{QByteArray(json)}; }
    static Frame bytes(QByteArray data) { return Frame{std::move(data), true}; }
    static Frame closing() { return Frame{{}, false, true}; }

    // HTTP: path -> (status, body). A path without a reply answers 404.
    std::map<QString, std::pair<int, QByteArray>> http;
    // Sent after the authenticate message; empty: no answer at all.
    QList<Frame> afterAuthenticate{text(R"({"type":"authenticationResult","success":true})")};
    // Sent after the operation's message (rpcCall or channelCreate); empty: silence.
    QList<Frame> afterOperation;

    QStringList received;   // every text frame the server got, in order
    QStringList httpPaths;  // every HTTP path asked
    int socketsOpened = 0;
    int socketsClosed = 0;

    FakeLmStudio() : sockets_(QStringLiteral("fake-lmstudio"), QWebSocketServer::NonSecureMode) {
        QObject::connect(&tcp_, &QTcpServer::newConnection, &context_, [this] {
            while (QTcpSocket* socket = tcp_.nextPendingConnection()) route(socket);
        });
        QObject::connect(&sockets_, &QWebSocketServer::newConnection, &context_, [this] {
            while (QWebSocket* socket = sockets_.nextPendingConnection()) serve(socket);
        });
        tcp_.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    }

    int port() const { return tcp_.serverPort(); }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1/v1").arg(port()); }

private:
    // Peeks at the request head: an upgrade to "/llm" goes to the WebSocket server untouched.
    void route(QTcpSocket* socket) {
        QObject::connect(socket, &QTcpSocket::readyRead, &context_, [this, socket] {
            const QByteArray head = socket->peek(8192);
            if (!head.contains("\r\n\r\n")) return;
            QObject::disconnect(socket, &QTcpSocket::readyRead, &context_, nullptr);
            const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
            const QString path = requestLine.size() > 1 ? QString::fromLatin1(requestLine[1]) : QString();
            if (path == QLatin1String("/llm")) {
                sockets_.handleConnection(socket);
                return;
            }
            socket->readAll();
            httpPaths << path;
            const auto reply = http.find(path);
            const int status = reply == http.end() ? 404 : reply->second.first;
            const QByteArray body = reply == http.end() ? QByteArray("{}") : reply->second.second;
            socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            socket->disconnectFromHost();
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        });
    }

    void serve(QWebSocket* socket) {
        ++socketsOpened;
        socket->setParent(&context_);
        QObject::connect(socket, &QWebSocket::disconnected, &context_, [this, socket] {
            ++socketsClosed;
            socket->deleteLater();
        });
        QObject::connect(socket, &QWebSocket::textMessageReceived, &context_, [this, socket](const QString& message) {
            received << message;
            const bool authenticate = message.contains(QLatin1String("\"type\":\"authenticate\""));
            for (const Frame& frame : authenticate ? afterAuthenticate : afterOperation) {
                if (frame.close) {
                    socket->close();
                    return;
                }
                if (frame.binary)
                    socket->sendBinaryMessage(frame.data);
                else
                    socket->sendTextMessage(QString::fromUtf8(frame.data));
            }
        });
    }

    QObject context_;
    QTcpServer tcp_;
    QWebSocketServer sockets_;
};

}  // namespace tarnwell::test
