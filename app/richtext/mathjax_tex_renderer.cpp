/*
 * Renders a formula by calling a script function inside a QJSEngine. The constructor loads the
 * script from the application's resources, and a failure there shows later as a missing function,
 * which loaded and render both test. render gets back an object with the SVG text and its box.
 */
#include "app/richtext/mathjax_tex_renderer.h"

#include <QFile>
#include <QJSEngine>
#include <QLoggingCategory>

#include <mutex>

namespace tarnwell {

namespace {

// The engine's compiler warns about every bundled module whose variable is used before its
// declaration, as bundlers write them; the bundle is fixed, so those warnings say nothing.
QLoggingCategory::CategoryFilter previousFilter = nullptr;
void quietCompiler(QLoggingCategory* category) {
    // Still null while installFilter runs this filter over the existing categories, before it
    // returns the old one.
    if (previousFilter) previousFilter(category);
    if (qstrcmp(category->categoryName(), "qt.qml.compiler") == 0) category->setEnabled(QtWarningMsg, false);
}

QJSValue texToSvgFunction(QJSEngine& engine) {
    return engine.globalObject().property(QStringLiteral("TarnwellMathJax")).property(QStringLiteral("texToSvg"));
}

}  // namespace

MathJaxTexRenderer::MathJaxTexRenderer() : engine_(std::make_unique<QJSEngine>()) {
    static std::once_flag quieted;
    // Once per process: a second install would return quietCompiler as the previous filter, and it
    // would then call itself without end.
    std::call_once(quieted, [] { previousFilter = QLoggingCategory::installFilter(quietCompiler); });
    QFile bundle(QStringLiteral(":/mathjax/mathjax-tex-svg.js"));
    if (!bundle.open(QIODevice::ReadOnly)) return;
    const QJSValue result = engine_->evaluate(QString::fromUtf8(bundle.readAll()), bundle.fileName());
    // A script that fails halfway may have defined its global already; removing it makes loaded
    // report false.
    if (result.isError()) engine_->globalObject().deleteProperty(QStringLiteral("TarnwellMathJax"));
}

// Defined here because QJSEngine is incomplete in the header.
MathJaxTexRenderer::~MathJaxTexRenderer() = default;

bool MathJaxTexRenderer::loaded() const { return texToSvgFunction(*engine_).isCallable(); }

std::optional<TexImage> MathJaxTexRenderer::render(const QString& latex, const TexStyle& style) {
    QJSValue function = texToSvgFunction(*engine_);
    if (!function.isCallable()) return std::nullopt;
    const QJSValue result =
        function.call({QJSValue(latex), QJSValue(style.display), QJSValue(style.colour.name(QColor::HexRgb))});
    // The script can throw or return an object with an error property.
    if (result.isError() || !result.property(QStringLiteral("error")).isUndefined()) return std::nullopt;
    const QString svg = result.property(QStringLiteral("svg")).toString();
    const QRectF box(result.property(QStringLiteral("x")).toNumber(), result.property(QStringLiteral("y")).toNumber(),
                     result.property(QStringLiteral("width")).toNumber(),
                     result.property(QStringLiteral("height")).toNumber());
    // A missing number reads as NaN, which makes the box invalid.
    if (svg.isEmpty() || !box.isValid()) return std::nullopt;
    return TexImage{svg.toUtf8(), box};
}

}  // namespace tarnwell
