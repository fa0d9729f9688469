#pragma once
// A temporary computer for the installers: a bin folder of fake tools (shell scripts) first on
// PATH, a fresh HOME, no LMSTUDIO_HOME, and a fake Ollama server that a fake `ollama serve`
// starts as a separate process on 127.0.0.1. Everything is put back when the rig goes.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <csignal>
#include <exception>
#include <memory>
#include <optional>

#include <sys/types.h>

namespace tarnwell::test {

class FakeComputer {
public:
    FakeComputer() {
        for (const char* name : {"PATH", "HOME", "LMSTUDIO_HOME"}) saved_.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        QDir(root()).mkpath(QStringLiteral("bin"));
        QDir(root()).mkpath(QStringLiteral("home"));
        qputenv("PATH", (bin() + QStringLiteral(":/usr/bin:/bin")).toUtf8());
        qputenv("HOME", home().toUtf8());
        qunsetenv("LMSTUDIO_HOME");
        // The real ones on this computer must never run from a test.
        tool(QStringLiteral("curl"), QStringLiteral("echo 'curl: (7) refused by the test rig' >&2\nexit 7"));
        tool(QStringLiteral("pkexec"), QStringLiteral("exit 127"));
    }
    ~FakeComputer() {
        for (const qint64 pid : started_) ::kill(pid_t(pid), SIGKILL);
        for (const Saved& saved : saved_) {
            if (saved.set) qputenv(saved.name, saved.value);
            else qunsetenv(saved.name);
        }
    }

    QString root() const { return dir_.path(); }
    QString bin() const { return dir_.filePath(QStringLiteral("bin")); }
    QString home() const { return dir_.filePath(QStringLiteral("home")); }
    QString path(const QString& name) const { return dir_.filePath(name); }

    // An executable shell script; $RIG in the body names the rig's root.
    void script(const QString& file, const QString& body) const {
        QFile out(file);
        out.open(QIODevice::WriteOnly | QIODevice::Truncate);
        out.write(("#!/bin/sh\nRIG='" + root() + "'\n" + body + "\n").toUtf8());
        out.close();
        out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void tool(const QString& name, const QString& body) const { script(bin() + QLatin1Char('/') + name, body); }

    QString read(const QString& name) const {
        QFile in(path(name));
        return in.open(QIODevice::ReadOnly) ? QString::fromUtf8(in.readAll()).trimmed() : QString();
    }
    bool exists(const QString& name) const { return QFile::exists(path(name)); }

    // Spins the event loop until the file shows up (a fake tool writes it when it has started).
    bool waitForFile(const QString& name) const {
        return QTest::qWaitFor([&] { return exists(name) && !read(name).isEmpty(); }, 10000);
    }

    // A fake `ollama` whose `serve` starts a fake Ollama server on OLLAMA_HOST that lists the models.
    void fakeOllama(const QString& folder, const QString& models) {
        QFile server(path(QStringLiteral("fake_ollama_server.py")));
        server.open(QIODevice::WriteOnly | QIODevice::Truncate);
        server.write(R"PY(
import http.server, os, sys
host, port = os.environ["OLLAMA_HOST"].rsplit(":", 1)
body = ('{"models":[' + ",".join('{"name":"%s","size":1}' % m for m in sys.argv[1].split(",") if m) + ']}').encode()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path == "/api/tags" else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer((host, int(port)), Handler).serve_forever()
)PY");
        server.close();
        script(folder + QStringLiteral("/ollama"),
               QStringLiteral("[ \"$1\" = serve ] || exit 2\necho \"$OLLAMA_HOST\" > \"$RIG/serve-host\"\n"
                              "echo $$ > \"$RIG/server.pid\"\necho serving\nexec /usr/bin/python3 \"$RIG/fake_ollama_server.py\" '") +
                   models + QStringLiteral("'"));
    }
    // Ends the fake server that a detached start left running.
    void stopServer() {
        if (exists(QStringLiteral("server.pid"))) ::kill(pid_t(read(QStringLiteral("server.pid")).toLongLong()), SIGKILL);
    }
    void remember(qint64 pid) { started_.append(pid); }

    static int freePort() {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

private:
    struct Saved {
        const char* name;
        QByteArray value;
        bool set;
    };
    QTemporaryDir dir_;
    QList<Saved> saved_;
    QList<qint64> started_;
};

// A task the test steers from outside while it is pending.
template <class T>
struct Started {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
};

template <class T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<Started<T>> out) {
    try {
        out->value.emplace(co_await std::move(task));
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

// True once the process is gone (or only a zombie waiting for a reaper that is not ours).
inline bool processGone(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) == "Z";
}
inline bool processGoneSoon(qint64 pid) { return QTest::qWaitFor([pid] { return processGone(pid); }, 10000); }

}  // namespace tarnwell::test
