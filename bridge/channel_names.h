#pragma once
// Names of the native channels, in the order the host registers their plugins, with the methods
// each one answers. Arguments and replies are QVariant (maps are QVariantMap, lists QVariantList).
// A failure is a platform error with the code given; an unknown method is "not implemented".

namespace tarnwell::bridge::channels {

// openFile {title, filters: [{label, patterns: [..]}], initialDirectory, multiple} -> [paths] | null
// saveFile {title, suggestedName, filters, initialDirectory} -> path | null
// pickFolder {title, initialDirectory} -> path | null          (null: the user cancelled)
inline constexpr char kFileDialogs[] = "tarnwell/file_dialogs";

// createSession {modelPath, threads, config: {key: value}, providers: ["CPU" | "XNNPACK" | "CoreML"]} -> sessionId
//   (threads 0 or absent: ONNX Runtime's default; providers absent: CPU only)
// createTensorInt64 {data: QByteArray of native int64 | [ints], shape: [ints]} -> tensorId
// run {sessionId, inputs: {name: tensorId}, outputNames: [names]} -> {name: valueId}   (no names: every output)
// getFloatData valueId -> {data: QByteArray of native float32, shape: [ints]}
// releaseValue id -> null        closeSession sessionId -> null
// errors: "ort_error" (message from ONNX Runtime), "unknown_id", "invalid_arguments" (missing model path,
//   data that does not fill the shape, a value that is no float tensor), "SESSION_OPTIONS_ERROR",
//   "INVALID_PROVIDER", "PROVIDER_ERROR", "ENV_NOT_INITIALIZED"
inline constexpr char kInference[] = "tarnwell/inference";

// read key -> text | null     write {key, value} -> null     delete key -> null     containsKey key -> bool
// (key may also be given as {key, ...})
// errors: "unavailable" when no secret service answers (nothing is stored elsewhere), "access_denied",
//   "delete_failed", "invalid_arguments" (no key)
inline constexpr char kKeychain[] = "tarnwell/keychain";

// get -> {appName, packageName, version, buildNumber}
inline constexpr char kVersionInfo[] = "tarnwell/version_info";

// applicationSupport -> path (created when missing; error "unavailable" when it cannot be)     temporary -> path
inline constexpr char kDirectories[] = "tarnwell/directories";

// getText -> text | null  setText text       getHtml -> {html, text} | null  setHtml {html, text}
// getImage -> PNG QByteArray | null  setImage PNG QByteArray     getFiles -> [paths]  setFiles [paths]
// errors: "invalid_image" (setImage with bytes that are no PNG)
inline constexpr char kClipboard[] = "tarnwell/clipboard";

// screens -> [{x, y, width, height, devicePixelRatio, primary}]     textScaleFactor -> real
inline constexpr char kDisplay[] = "tarnwell/display";

// get key -> value | null     set {key, value} -> null     remove key -> null     all -> {key: value}
// errors: "invalid_arguments" (set or remove without a key), "write_failed"
inline constexpr char kPreferences[] = "tarnwell/preferences";

// setup -> {cipherVersion}   (error "unavailable" when the engine has no encryption)
inline constexpr char kSqlCipher[] = "tarnwell/sqlcipher";

// canLaunch url -> bool     launch url -> bool   (only http, https, mailto and file; others answer false)
inline constexpr char kUrlLauncher[] = "tarnwell/url_launcher";

// initialize -> null  setTitle text -> null  hide -> null  destroy -> null
// (initialize shows the window; destroy closes it for good and the program ends when no window is left)
// setPreventClose bool -> null (when true, closing the window only sends "closeRequested")
// events: "closeRequested" (null), "focusChanged" (bool)
inline constexpr char kWindow[] = "tarnwell/window";

}  // namespace tarnwell::bridge::channels
