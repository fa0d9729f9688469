#pragma once
// Names of the native channels, in the order the host registers their plugins.

namespace tarnwell::bridge::channels {

inline constexpr char kFileDialogs[] = "tarnwell/file_dialogs";
inline constexpr char kInference[] = "tarnwell/inference";
inline constexpr char kKeychain[] = "tarnwell/keychain";
inline constexpr char kVersionInfo[] = "tarnwell/version_info";
inline constexpr char kDirectories[] = "tarnwell/directories";
inline constexpr char kClipboard[] = "tarnwell/clipboard";
inline constexpr char kDisplay[] = "tarnwell/display";
inline constexpr char kPreferences[] = "tarnwell/preferences";
inline constexpr char kSqlCipher[] = "tarnwell/sqlcipher";
inline constexpr char kUrlLauncher[] = "tarnwell/url_launcher";
inline constexpr char kWindow[] = "tarnwell/window";

}  // namespace tarnwell::bridge::channels
