// The user texts and details of failures, row by row.

#include "app/core/http/http_client.h"
#include "app/llm/failure_texts.h"
#include "app/llm/llm_errors.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;

// Packs a failure with a response into an exception_ptr, the form describeAiError takes, so a row
// needs no throw and catch. Body, headers and status phrase default to empty, and a row gives only
// what its text depends on. The failure's message is "HTTP status" and the number, a last resort
// for the text: httpError(502) is expected to read "API error 502 — HTTP status 502".
std::exception_ptr httpError(int status, const char* body = "", HttpHeaders headers = {},
                             const char* statusMessage = "") {
    HttpResponse response;
    response.statusCode = status;
    response.statusMessage = QString::fromUtf8(statusMessage);
    response.body = QByteArray(body);
    response.headers = std::move(headers);
    return std::make_exception_ptr(
        HttpFailure(HttpFailureKind::badResponse, QStringLiteral("HTTP status %1").arg(status), response));
}

// Packs a failure without a response, so only the kind and the message can steer the text. In the
// status table the message matters just for HttpFailureKind::unknown: a blank one gives the advice
// to check the settings, "socketexception: reset" gives "Couldn't reach OpenAI".
std::exception_ptr transportError(HttpFailureKind kind, const char* message) {
    return std::make_exception_ptr(HttpFailure(kind, QString::fromUtf8(message)));
}

// Covers exceptions that carry their facts as constructor arguments, which the text must show:
// PromptTooLong(9000, 8192) yields both counts. The last row is a plain std::runtime_error, whose
// text comes from its message, as in BareMessagesByPhrase.
TEST(FailureTexts, TypedErrorsOfTheClient) {
    const QString address = QStringLiteral("https://api.example.com/v1");
    // ReplyStalled is worded in whole minutes with the rest dropped, so 179 s reads 2 min, not 3.
    // EditsUnparseable changes its format with the size: 450 ms stays as it is, 12345 ms becomes
    // 12.3 s, 65 s becomes 1:05, and 3725 s becomes 1:02:05, that is 3600 + 2 × 60 + 5.
    const struct {
        const char* what;
        // A bool argument picks between two wordings: ReplyStalled with true was still generating,
        // with false it had sent nothing; EmptyReply(true) had reasoning but no answer.
        // StreamServerError is sorted by the server's words: "Overloaded" and "rate_limit_error"
        // get fixed advice, while "bad tool" fits neither and is quoted. ReplyCutOff reads the
        // same with or without a cause.
        std::exception_ptr error;
        // Whole sentences are compared, so a reworded text in the app needs the same change here.
        // The cleartext row expects the host alone: user, password, port and path of its address
        // stay out of the text.
        QString text;
    } cases[] = {
        {"prompt too long", std::make_exception_ptr(PromptTooLong(9000, 8192)),
         QStringLiteral("This chat is too long for the model's context (about 9000 tokens needed, 8192 available). "
                        "Start a new chat, or ask about a smaller part of the map.")},
        {"cloud limit", std::make_exception_ptr(CloudPromptLimitExceeded(40000, 32768, QStringLiteral("OpenAI"))),
         QStringLiteral("About 40000 tokens would be sent to OpenAI — more than the 32768-token limit set in Settings. "
                        "Ask about a smaller part of the map, or raise the limit under the provider.")},
        {"stalled generating", std::make_exception_ptr(ReplyStalled(179s, true)),
         QStringLiteral("The model was still generating after 2 min, so the app stopped waiting. It may be running "
                        "short of GPU memory — close other models, or try a smaller one.")},
        {"stalled silent", std::make_exception_ptr(ReplyStalled(60s, false)),
         QStringLiteral("The model sent nothing for 1 min, so the app stopped waiting. Check that it is loaded and not "
                        "sharing memory with another model.")},
        {"reasoning only", std::make_exception_ptr(EmptyReply(true)),
         QStringLiteral("The model spent the whole reply thinking and never answered. Ask something more specific, or "
                        "choose another model in Settings.")},
        {"empty", std::make_exception_ptr(EmptyReply(false)),
         QStringLiteral("The model returned an empty reply. Ask again, or choose another model in Settings.")},
        {"no edits, once", std::make_exception_ptr(EditsUnparseable(1, 65s, 1)),
         QStringLiteral("The model replied, but nothing in it was a map change the app could read. Tried 1 time over "
                        "1:05. Try again, or pick another model in Settings.")},
        {"no edits, within a second", std::make_exception_ptr(EditsUnparseable(3, 450ms, 20)),
         QStringLiteral("The model replied, but nothing in it was a map change the app could read. Tried 3 times over "
                        "450 ms. Try again, or pick another model in Settings.")},
        {"no edits, within a minute", std::make_exception_ptr(EditsUnparseable(3, 12345ms, 20)),
         QStringLiteral("The model replied, but nothing in it was a map change the app could read. Tried 3 times over "
                        "12.3 s. Try again, or pick another model in Settings.")},
        {"no edits, thrice", std::make_exception_ptr(EditsUnparseable(3, 3725s, 512)),
         QStringLiteral("The model replied, but nothing in it was a map change the app could read. Tried 3 times over "
                        "1:02:05. Try again, or pick another model in Settings.")},
        {"server overload", std::make_exception_ptr(StreamServerError(QStringLiteral("Overloaded"))),
         QStringLiteral("The provider is overloaded — it is busy right now, not refusing you. Try again shortly.")},
        {"server rate limit", std::make_exception_ptr(StreamServerError(QStringLiteral("rate_limit_error"))),
         QStringLiteral("Rate limit reached — your account is sending faster than its quota allows. Try again "
                        "shortly.")},
        {"server other", std::make_exception_ptr(StreamServerError(QStringLiteral("bad tool"))),
         QStringLiteral("The server stopped generating: bad tool")},
        {"cut off", std::make_exception_ptr(ReplyCutOff()),
         QStringLiteral("The reply was cut off: the connection closed before the model finished it. Ask again.")},
        {"cut off by a broken transfer", std::make_exception_ptr(ReplyCutOff(QStringLiteral("Connection closed"))),
         QStringLiteral("The reply was cut off: the connection closed before the model finished it. Ask again.")},
        {"cleartext", std::make_exception_ptr(CleartextRefused(QStringLiteral("http://u:p@llm.example.com:8080/v1"))),
         QStringLiteral("Refusing to send map content unencrypted to llm.example.com. Use https://, or point at a "
                        "server on your own network.")},
        {"user facing", std::make_exception_ptr(UserFacingError(QStringLiteral("Pick a map first."))),
         QStringLiteral("Pick a map first.")},
        {"anything else", std::make_exception_ptr(std::runtime_error("Connection refused (errno = 111)")),
         QStringLiteral("Couldn't reach OpenAI at https://api.example.com/v1. The service may have stopped.")},
    };
    // EXPECT_EQ, unlike ASSERT_EQ, does not leave the test, so one run reports every row that
    // differs, by its name. The provider goes in as the id "openai" and shows up in the texts as
    // "OpenAI".
    for (const auto& c : cases)
        EXPECT_EQ(describeAiError(c.error, address, QStringLiteral("openai")).text, c.text) << c.what;
    EXPECT_EQ(describeAiError(std::make_exception_ptr(EmptyReply(true)), address).details,
              QStringLiteral("The model streamed only reasoning and no answer text."));
    // Both counts are 1, so both nouns must be singular; the next check uses 2 and 40 for the
    // plurals.
    EXPECT_EQ(describeAiError(std::make_exception_ptr(EditsUnparseable(1, 2s, 1)), address).details,
              QStringLiteral("No parseable mapEdits after 1 attempt (last reply 1 character)."));
    EXPECT_EQ(describeAiError(std::make_exception_ptr(EditsUnparseable(2, 2s, 40)), address).details,
              QStringLiteral("No parseable mapEdits after 2 attempts (last reply 40 characters)."));
    // A UserFacingError's message is already the whole text, which leaves nothing for the details.
    EXPECT_TRUE(describeAiError(std::make_exception_ptr(UserFacingError(QStringLiteral("x"))), address).details.isEmpty());
    // Credentials in an address must not slip out through the details either, which the table's
    // check of the text would not notice.
    EXPECT_FALSE(describeAiError(std::make_exception_ptr(CleartextRefused(QStringLiteral("http://u:p@h.example.com"))),
                                 address)
                     .details.contains(QStringLiteral("u:p")));
}

// Rows with two possible readings fix which check in describeAiError wins, so reordering the
// checks can break them. A context overflow in the body beats the status: even a 500 gives the
// "too long" text. A 401 beats the quota body, which is then merely quoted, while the same body
// under 400 or 402 gives the no-credit text.
TEST(FailureTexts, HttpStatusLadder) {
    const char* quota = R"({"error":{"type":"insufficient_quota","message":"You exceeded your current quota"}})";
    // One colon is followed by a blank and the other is not; both are legal JSON, and both numbers
    // must be found. The row whose body is a bare sentence has no numbers, and its text leaves out
    // the bracketed part.
    const char* overflow = R"({"error":{"type":"exceed_context_size_error","n_prompt_tokens": 9000,"n_ctx":8192}})";
    // Starts with a blank because the rows put the provider's display name in front; arg() then
    // fills %1 with the console address.
    const QString noCredit = QStringLiteral(
        " has no API credit left on this account. Add credit at %1 (Settings → Billing) — the app and your API key "
        "are both fine, and waiting will not clear this.");
    // Expected for "custom", "ollama" and an empty provider, where the address is the first
    // suspect. The "anthropic" row expects the model to be blamed instead.
    const QString notFoundLocal = QStringLiteral(
        "Not found (404) — verify the AI base URL in Settings. An OpenAI-compatible endpoint usually ends in /v1; also "
        "re-check the model name and provider selection.");
    // The retry-after rows trace how a wait is worded. 12 and 90 stay in seconds, 300 becomes 300
    // / 60 = 5 min, and long waits are held at 60 min. That cap must also hold for
    // 9223372036854775807, the largest signed 64-bit value, where adding to it would overflow, and
    // for 99999999999999999999, which no 64-bit integer can hold. Zero, a date and a missing
    // header give no number of seconds to show, so the text says "shortly".
    const struct {
        const char* what;
        std::exception_ptr error;
        // An id, which the texts turn into a display name: "anthropic" reads "Claude (Anthropic)"
        // and an empty id "Custom". It can also change the advice for one status: a 403 mentions
        // access to the model for "openai" but not for "lmstudio".
        const char* provider;
        // For a status without a text of its own, the words after the number can come from the
        // body's error ("teapot", here a bare string instead of an object), from the status phrase
        // ("Bad Gateway") or, with neither, from the failure's message.
        QString text;
    } cases[] = {
        {"overflow whatever the status", httpError(500, overflow), "ollama",
         QStringLiteral("This chat is too long for the model's context (9000 tokens needed, 8192 available). Start a "
                        "new chat, or load the model with a larger context length.")},
        {"overflow without numbers", httpError(400, "maximum context length exceeded"), "ollama",
         QStringLiteral("This chat is too long for the model's context. Start a new chat, or load the model with a "
                        "larger context length.")},
        {"401 header", httpError(401, R"({"error":{"message":"x-api-key header is required"}})"), "anthropic",
         QStringLiteral("Authentication failed (401) — the provider says the authentication header was missing, which "
                        "is a fault in this app rather than in your key. Please report it: \"x-api-key header is "
                        "required\".")},
        {"401 bare", httpError(401), "openai",
         QStringLiteral("Authentication failed (401) — check your API key in Settings.")},
        {"401 said", httpError(401, R"({"error":{"message":"Invalid key"}})"), "openai",
         QStringLiteral("Authentication failed (401) — check your API key in Settings. The provider said: \"Invalid "
                        "key\".")},
        {"401 with no credit", httpError(401, quota), "openai",
         QStringLiteral("Authentication failed (401) — check your API key in Settings. The provider said: \"You "
                        "exceeded your current quota\".")},
        {"403 cloud", httpError(403), "openai",
         QStringLiteral("Access denied (403) — check your API key, and that it has access to this model.")},
        {"403 local", httpError(403), "lmstudio", QStringLiteral("Access denied (403) — check your API key.")},
        {"404 custom", httpError(404), "custom", notFoundLocal},
        {"404 ollama", httpError(404), "ollama", notFoundLocal},
        {"404 none", httpError(404), "", notFoundLocal},
        {"404 cloud", httpError(404), "anthropic",
         QStringLiteral("Not found (404) — Claude (Anthropic) does not have this model. Open Settings and press Reload "
                        "next to Model: the app will ask the provider what it actually serves and flag anything it no "
                        "longer offers.")},
        {"400 no credit", httpError(400, quota), "anthropic",
         QStringLiteral("Claude (Anthropic)") + noCredit.arg(QStringLiteral("console.anthropic.com"))},
        {"no credit custom", httpError(402, quota), "", QStringLiteral("Custom") +
                                                            noCredit.arg(QStringLiteral("console.anthropic.com"))},
        {"429 after", httpError(429, "", {{"retry-after", "12"}}), "openai",
         QStringLiteral("Rate limit reached (429) — try again in 12s.")},
        {"429 after 90", httpError(429, "", {{"retry-after", "90"}}), "openai",
         QStringLiteral("Rate limit reached (429) — try again in 90s.")},
        {"429 after 5 minutes", httpError(429, "", {{"retry-after", "300"}}), "openai",
         QStringLiteral("Rate limit reached (429) — try again in 5 min.")},
        {"429 after the largest integer", httpError(429, "", {{"retry-after", "9223372036854775807"}}), "openai",
         QStringLiteral("Rate limit reached (429) — try again in 60 min.")},
        {"429 after more than any integer", httpError(429, "", {{"retry-after", "99999999999999999999"}}), "openai",
         QStringLiteral("Rate limit reached (429) — try again in 60 min.")},
        {"429 zero", httpError(429, "", {{"retry-after", "0"}}), "openai",
         QStringLiteral("Rate limit reached (429) — try again shortly.")},
        {"429 date", httpError(429, "", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}), "openai",
         QStringLiteral("Rate limit reached (429) — try again shortly.")},
        {"429 none", httpError(429), "openai", QStringLiteral("Rate limit reached (429) — try again shortly.")},
        {"529", httpError(529), "anthropic",
         QStringLiteral("The provider is overloaded (529) — it is busy right now, not refusing you. Try again shortly.")},
        {"400 workspace", httpError(400, R"({"error":{"message":"anthropic-workspace-id header required"}})"),
         "anthropic",
         QStringLiteral("This API key is not tied to one workspace, so the request has to name the workspace it acts "
                        "in. Put the workspace ID in Settings (Console → Settings → Workspaces, ID column) — or create "
                        "a key scoped to a single workspace, which needs no ID at all.")},
        {"other status said", httpError(418, R"({"error":"teapot"})"), "openai", QStringLiteral("API error 418 — teapot")},
        {"other status phrase", httpError(502, "", {}, "Bad Gateway"), "openai",
         QStringLiteral("API error 502 — Bad Gateway")},
        {"other status message", httpError(502), "openai", QStringLiteral("API error 502 — HTTP status 502")},
        {"connect", transportError(HttpFailureKind::connectionTimeout, "t"), "openai",
         QStringLiteral("Could not connect to https://api.example.com/v1 within 5s — nothing is listening, or a "
                        "firewall is dropping the connection.")},
        {"receive", transportError(HttpFailureKind::receiveTimeout, "t"), "openai",
         QStringLiteral("Connection timed out — check your network and AI settings.")},
        {"send", transportError(HttpFailureKind::sendTimeout, "t"), "openai",
         QStringLiteral("Connection timed out — check your network and AI settings.")},
        {"certificate", transportError(HttpFailureKind::badCertificate, "t"), "openai",
         QStringLiteral("The server's TLS certificate was rejected. Check the address, or use http:// for a server on "
                        "your own network.")},
        {"cancel", transportError(HttpFailureKind::cancel, "stopped by user"), "openai", QStringLiteral("Stopped.")},
        {"connection error", transportError(HttpFailureKind::connectionError, "refused"), "openai",
         QStringLiteral("Cannot reach AI service — check the base URL in Settings.")},
        {"unknown blank", transportError(HttpFailureKind::unknown, " "), "openai",
         QStringLiteral("The request to https://api.example.com/v1 failed before any reply arrived. Check the base URL "
                        "and model in Settings, then run diagnostics.")},
        {"unknown with message", transportError(HttpFailureKind::unknown, "socketexception: reset"), "openai",
         QStringLiteral("Couldn't reach OpenAI at https://api.example.com/v1. The service may have stopped.")},
    };
    // The blanks around the address are deliberate: the connect row expects it trimmed inside the
    // sentence.
    for (const auto& c : cases)
        EXPECT_EQ(describeAiError(c.error, QStringLiteral(" https://api.example.com/v1 "), QString::fromLatin1(c.provider))
                      .text,
                  c.text)
            << c.what;
    // Stopping is the user's own act, not a fault to look into, so the details stay empty although
    // the exception carries a message.
    const FailureTexts cancelled =
        describeAiError(transportError(HttpFailureKind::cancel, "stopped"), QStringLiteral("x"), QString());
    EXPECT_TRUE(cancelled.details.isEmpty());
    // The details hold the raw response body, a blank line, then the failure's message.
    EXPECT_EQ(describeAiError(httpError(500, "boom"), QString()).details, QStringLiteral("boom\n\nHTTP status 500"));
    // A blank address leaves nothing to name, so the sentence falls back on "the AI service".
    EXPECT_EQ(describeAiError(transportError(HttpFailureKind::connectionTimeout, "t"), QStringLiteral("  ")).text,
              QStringLiteral("Could not connect to the AI service within 5s — nothing is listening, or a firewall is "
                             "dropping the connection."));
    // An address with credentials is shown without them.
    EXPECT_EQ(describeAiError(transportError(HttpFailureKind::connectionTimeout, "t"),
                              QStringLiteral("http://me:pw@10.0.0.2:8080/v1"))
                  .text,
              QStringLiteral("Could not connect to http://10.0.0.2:8080/v1 within 5s — nothing is listening, or a "
                             "firewall is dropping the connection."));
}

// Covers failures known only by their message, in which describeFailureText looks for telling
// phrases. Some messages hold more than one, so precedence matters: "installer: curl: (6) Could
// not resolve host" must give the download text, not the failed-installer one, and "installer
// failed: permission denied" must blame the installer, although "permission denied" on
// /root/.ollama gives the text about Ollama's own files.
TEST(FailureTexts, BareMessagesByPhrase) {
    const QString address = QStringLiteral("http://localhost:11434");
    // Two rows share the start "Error executing command as another user" and differ by their end:
    // "Not authorized" means a wrong password, "Request dismissed" a cancelled prompt.
    const struct {
        const char* message;
        // The last row matches no phrase, so the message itself is shown, tidied: the ends are
        // trimmed, runs of blanks and the line break shrink to one blank, and the sentence
        // starting "This indicates an error" is dropped.
        QString text;
    } cases[] = {
        {"Connection refused (errno = 111)", QStringLiteral("Couldn't reach Ollama at http://localhost:11434. The service may have stopped.")},
        {"ECONNREFUSED", QStringLiteral("Couldn't reach Ollama at http://localhost:11434. The service may have stopped.")},
        {"ConnectionTimeout after 5s", QStringLiteral("Connection to Ollama timed out.")},
        {"receive timeout", QStringLiteral("Ollama did not respond in time.")},
        {"SendTimeout", QStringLiteral("Could not send the request to Ollama.")},
        {"polkit-agent-helper-1: pam_authenticate failed: Authentication failure",
         QStringLiteral("Install failed — the administrator password was incorrect. Try again and enter your login "
                        "password.")},
        {"Error executing command as another user: Not authorized",
         QStringLiteral("Install failed — the administrator password was incorrect. Try again and enter your login "
                        "password.")},
        {"Error executing command as another user: Request dismissed",
         QStringLiteral("Install canceled — administrator approval is required to install Ollama.")},
        {"Download cancelled", QStringLiteral("Canceled.")},
        {"installer: curl: (6) Could not resolve host", QStringLiteral("Could not download the Ollama installer.")},
        {"open /root/.ollama: permission denied",
         QStringLiteral("Ollama couldn't read or write its own files. Restart Ollama and try again.")},
        {"pull model manifest: file does not exist",
         QStringLiteral("Ollama doesn't have that model tag. The registry may not host it yet.")},
        {"status 404", QStringLiteral("Ollama doesn't have that model tag. The registry may not host it yet.")},
        {"status 401", QStringLiteral("Authentication failed (401).")},
        {"status 403", QStringLiteral("Access denied (403).")},
        {"status 429", QStringLiteral("Rate limit reached. Try again shortly.")},
        {"status 502", QStringLiteral("Ollama returned a server error. Try again shortly.")},
        {"code502", QStringLiteral("code502")},  // a status counts only after a blank
        {"pkexec: exit status 126", QStringLiteral("Install canceled by the user.")},
        {"Sub-process /usr/bin/dpkg returned an error code (1)", QStringLiteral("Installer encountered a fatal error.")},
        {"SHA-256 mismatch", QStringLiteral("Installer integrity check failed — refusing to run it.")},
        {"installer failed: permission denied", QStringLiteral("The Ollama installer failed.")},
        {"  Something   odd\n happened. This indicates an error which most likely cannot be solved by the library. ",
         QStringLiteral("Something odd happened.")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describeFailureText(QString::fromUtf8(c.message), address, QStringLiteral("Ollama")).text, c.text)
            << c.message;
    // The brackets around FailureTexts keep it one macro argument, since the preprocessor would
    // split it at the comma between the braces. Comparing whole values checks text and details
    // together.
    EXPECT_EQ(describeFailureText(QStringLiteral("  "), address, QStringLiteral("Ollama")),
              (FailureTexts{QString(), QStringLiteral("Unknown error.")}));
    // Without a known phrase the message fills both fields, with its blanks tidied in both.
    EXPECT_EQ(describeFailureText(QStringLiteral(" odd  thing "), address, QStringLiteral("Ollama")),
              (FailureTexts{QStringLiteral("odd thing"), QStringLiteral("odd thing")}));
}

}  // namespace
}  // namespace tarnwell
