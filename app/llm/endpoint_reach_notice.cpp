/*
 * Turns an endpoint's reach and the provider's cloud flag into the strings of the notice. Loopback
 * leaves at once with no texts. After that the cloud flag is tested before the reach, so a cloud
 * provider gets the cloud wording whatever other reach its address has. A subject from the caller
 * replaces the default words for what is sent.
 */
#include "app/llm/endpoint_reach_notice.h"

namespace tarnwell {

std::optional<EndpointReachTexts> endpointReachTexts(EndpointReach reach, const QString& label, bool cloud,
                                                     const std::optional<QString>& subject) {
    if (reach == EndpointReach::loopback) return std::nullopt;
    EndpointReachTexts texts;
    // Set from the reach alone, before the branches: the cloud wording and the public endpoint's
    // wording both come with error colours on a public address.
    texts.errorColours = reach == EndpointReach::publicInternet;
    if (cloud) {
        texts.main = QStringLiteral("Everything the AI sees \u2014 ") +
                     subject.value_or(QStringLiteral("your map outline, node text, notes and chat")) +
                     QStringLiteral(" \u2014 is sent to ") + label +
                     QStringLiteral(" over the internet and processed on their servers. Your maps stay encrypted on "
                                    "this device; what you send for a reply does not stay here.");
        texts.hint = QStringLiteral("Pick a local runtime instead if a map must never leave this device.");
        // The subject stands mid-sentence in main but opens the summary, so its first letter is
        // raised here: "this branch" becomes "This branch is sent to". An empty subject takes the
        // default summary.
        if (subject && !subject->isEmpty())
            texts.summary = subject->left(1).toUpper() + subject->mid(1) + QStringLiteral(" is sent to ") + label +
                            QStringLiteral("'s servers.");
        else
            texts.summary = QStringLiteral("Your map is sent to ") + label + QStringLiteral("'s servers.");
    } else if (reach == EndpointReach::publicInternet) {
        texts.main = QStringLiteral("This endpoint is on the public internet, not your local network. Everything the "
                                    "AI sees \u2014 ") +
                     subject.value_or(QStringLiteral("your map outline, notes, and chat")) +
                     QStringLiteral(" \u2014 will be sent there. Only use a server you run and trust.");
        texts.hint = QStringLiteral("Plain http:// to a public host is blocked \u2014 use an https:// address.");
        texts.summary = QStringLiteral("This endpoint is on the public internet.");
    } else {
        // Whatever reach is neither loopback nor publicInternet lands here, so a new enum value
        // would get the local network wording.
        texts.main = QStringLiteral("This ") + label +
                     QStringLiteral(" server is on your local network. Make sure it's a machine you trust \u2014 anyone "
                                    "who can reach it can read ") +
                     subject.value_or(QStringLiteral("the prompts you send")) + QStringLiteral(".");
        texts.hint = QStringLiteral("HTTP (unencrypted) works only on your local network; a public server must use HTTPS.");
        texts.summary = QStringLiteral("This ") + label + QStringLiteral(" server is on your local network.");
    }
    return texts;
}

}  // namespace tarnwell
