#pragma once
// MathJax (TeX input, SVG output) in Qt's JavaScript engine. The engine belongs to the thread that
// makes the renderer; make it on the typesetting worker and use it only there.

#include "app/richtext/tex_renderer.h"

#include <memory>

class QJSEngine;

namespace tarnwell {

class MathJaxTexRenderer : public TexRenderer {
public:
    // Loads the bundled script (about half a second).
    MathJaxTexRenderer();
    ~MathJaxTexRenderer() override;
    // False when the script could not be loaded; every formula is then rejected.
    bool loaded() const;
    std::optional<TexImage> render(const QString& latex, const TexStyle& style) override;

private:
    std::unique_ptr<QJSEngine> engine_;
};

}  // namespace tarnwell
