#pragma once
// Asks before a cloud provider is used: what is sent, to whom, and whose terms apply.

#include <QString>

#include <functional>

class QWidget;

namespace tarnwell {

// Opens the dialog (key "cloud-consent-dialog") and calls answer once: true for "Use it anyway",
// false for "Keep it local" or any other way of closing it.
void askCloudConsent(QWidget* parent, const QString& providerLabel, std::function<void(bool)> answer);

}  // namespace tarnwell
