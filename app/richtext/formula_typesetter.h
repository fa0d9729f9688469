#pragma once
// Typesets formulas on one worker thread whose renderer is made there at start-up, so the UI thread
// never waits for TeX. Results are kept by formula and style; views ask, show the source text while
// a formula is on its way, and write their document again when it arrives.

#include "app/richtext/tex_renderer.h"

#include <QCache>
#include <QObject>
#include <QSet>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

class QSvgRenderer;

namespace tarnwell {

// A formula ready to draw: its SVG parsed, its box in thousandths of an em (baseline at y = 0).
struct TypesetFormula {
    std::shared_ptr<QSvgRenderer> image;
    QRectF viewBox;
};

class FormulaTypesetter : public QObject {
    Q_OBJECT
public:
    using RendererFactory = std::function<std::unique_ptr<TexRenderer>()>;

    // The factory runs on the worker thread right away.
    explicit FormulaTypesetter(RendererFactory makeRenderer, QObject* parent = nullptr);
    ~FormulaTypesetter() override;

    enum class State { waiting, typeset, failed };
    struct Lookup {
        State state = State::waiting;
        std::shared_ptr<const TypesetFormula> formula;  // when typeset
    };
    // The formula's state; a formula not asked for before is handed to the worker.
    Lookup typeset(const QString& latex, const TexStyle& style);

    // The typesetter every view uses; without one formulas show their source text.
    static FormulaTypesetter* shared();
    static void setShared(FormulaTypesetter* typesetter);

Q_SIGNALS:
    // A formula asked for is typeset or failed.
    void formulaReady();

private:
    void finish(const QString& key, std::shared_ptr<const TypesetFormula> formula);

    QThread thread_;
    QObject* worker_;  // lives on thread_
    std::unique_ptr<TexRenderer> renderer_;  // made, used and destroyed on thread_
    std::shared_ptr<std::atomic_bool> stopping_ = std::make_shared<std::atomic_bool>(false);
    QCache<QString, Lookup> done_{500};
    QSet<QString> waiting_;
};

}  // namespace tarnwell
