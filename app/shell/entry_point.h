#pragma once
// The C entry point that the host resolves by name after loading the application library.

#include <QtGlobal>

class QMainWindow;

namespace tarnwell::bridge {
class ChannelRegistry;
}

extern "C" {
// Starts the application inside the host's main window; returns at once, the start-up goes on in
// the event loop. registry stays owned by the host and outlives the application.
Q_DECL_EXPORT void tarnwell_app_main(tarnwell::bridge::ChannelRegistry* registry, QMainWindow* window);
}

inline constexpr char kTarnwellAppEntryPoint[] = "tarnwell_app_main";
