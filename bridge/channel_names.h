#pragma once
// Names of the native channels, in the order the host registers their plugins, with the methods
// each one answers. Arguments and replies are QVariant (maps are QVariantMap, lists QVariantList).
// A failure is a platform error with the code given; an unknown method is "not implemented".

namespace tarnwell::bridge::channels {

// openFile {title, filters: [{label, patterns: [..]}], initialDirectory, multiple} -> [paths] | null
// saveFile {title, suggestedName, filters, initialDirectory} -> path | null
// pickFolder {title, initialDirectory} -> path | null          (null: the user cancelled)
inline constexpr char kFileDialogs[] = "tarnwell/file_dialogs";

// createSession {modelPath, threads, config: {key: value}} -> sessionId
// createTensorInt64 {data: QByteArray of native int64 | [ints], shape: [ints]} -> tensorId
// run {sessionId, inputs: {name: tensorId}, outputNames: [names]} -> {name: valueId}
// getFloatData valueId -> {data: QByteArray of native float32, shape: [ints]}
// releaseValue id -> null        closeSession sessionId -> null
// errors: "ort_error" (message from ONNX Runtime), "unknown_id"
inline constexpr char kInference[] = "tarnwell/inference";

// read key -> text | null     write {key, value} -> null     delete key -> null     contains key -> bool
// errors: "unavailable" when no secret service answers (nothing is stored elsewhere)
inline constexpr char kKeychain[] = "tarnwell/keychain";

// get -> {appName, packageName, version, buildNumber}
inline constexpr char kVersionInfo[] = "tarnwell/version_info";

// applicationSupport -> path (created when missing)     temporary -> path
inline constexpr char kDirectories[] = "tarnwell/directories";

// getText -> text | null  setText text       getHtml -> {html, text} | null  setHtml {html, text}
// getImage -> PNG QByteArray | null  setImage PNG QByteArray     getFiles -> [paths]  setFiles [paths]
inline constexpr char kClipboard[] = "tarnwell/clipboard";

// screens -> [{x, y, width, height, devicePixelRatio, primary}]     textScaleFactor -> real
inline constexpr char kDisplay[] = "tarnwell/display";

// get key -> value | null     set {key, value} -> null     remove key -> null     all -> {key: value}
inline constexpr char kPreferences[] = "tarnwell/preferences";

// setup -> {cipherVersion}   (error "unavailable" when the engine has no encryption)
inline constexpr char kSqlCipher[] = "tarnwell/sqlcipher";

// canLaunch url -> bool     launch url -> bool
inline constexpr char kUrlLauncher[] = "tarnwell/url_launcher";

// initialize -> null  setTitle text -> null  hide -> null  destroy -> null
// setPreventClose bool -> null (when true, closing the window only sends "closeRequested")
// events: "closeRequested" (null), "focusChanged" (bool)
inline constexpr char kWindow[] = "tarnwell/window";

}  // namespace tarnwell::bridge::channels
