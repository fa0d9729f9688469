/*
 * Typesets formulas in the background and caches the outcome. typeset() answers at once from done_
 * or with the waiting state, and queues a job on the worker; the job renders, parses the SVG and
 * queues finish() back on this object's thread. done_ and waiting_ have no lock, so typeset() must
 * be called on that thread, while renderer_ is touched only by the worker.
 */
#include "app/richtext/formula_typesetter.h"

#include <QPointer>
#include <QSvgRenderer>

namespace tarnwell {

namespace {

QPointer<FormulaTypesetter>& sharedTypesetter() {
    static QPointer<FormulaTypesetter> typesetter;
    return typesetter;
}

QString keyOf(const QString& latex, const TexStyle& style) {
    // The prefix has a fixed length of ten characters, as in D#ff000000x^2, so style and formula
    // cannot run into each other.
    return (style.display ? u'D' : u'T') + style.colour.name(QColor::HexArgb) + latex;
}

}  // namespace

FormulaTypesetter::FormulaTypesetter(RendererFactory makeRenderer, QObject* parent)
    : QObject(parent), worker_(new QObject) {
    thread_.setObjectName(QStringLiteral("typesetter"));
    worker_->moveToThread(&thread_);
    thread_.start();
    QMetaObject::invokeMethod(worker_, [this, makeRenderer = std::move(makeRenderer)] { renderer_ = makeRenderer(); },
                              Qt::QueuedConnection);
}

FormulaTypesetter::~FormulaTypesetter() {
    if (sharedTypesetter() == this) setShared(nullptr);
    // Jobs still queued now return at once. The renderer is reset by the last queued call, on the
    // thread that made it, and only a finished thread lets worker_ be deleted from here.
    stopping_->store(true);
    QMetaObject::invokeMethod(worker_, [this] {
        renderer_.reset();
        thread_.quit();
    }, Qt::QueuedConnection);
    thread_.wait();
    delete worker_;
}

FormulaTypesetter::Lookup FormulaTypesetter::typeset(const QString& latex, const TexStyle& style) {
    const QString key = keyOf(latex, style);
    if (const Lookup* found = done_.object(key)) return *found;
    if (waiting_.contains(key)) return {};
    waiting_.insert(key);
    QThread* home = thread();
    QMetaObject::invokeMethod(worker_, [this, key, latex, style, home, stopping = stopping_] {
        if (stopping->load()) return;
        std::shared_ptr<const TypesetFormula> formula;
        if (renderer_)
            if (const std::optional<TexImage> image = renderer_->render(latex, style)) {
                // Parsed here too, so the UI thread only draws.
                auto svg = std::make_shared<QSvgRenderer>(image->svg);
                if (svg->isValid()) {
                    svg->moveToThread(home);
                    formula = std::make_shared<const TypesetFormula>(TypesetFormula{std::move(svg), image->viewBox});
                }
            }
        QMetaObject::invokeMethod(this, [this, key, formula] { finish(key, formula); }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
    return {};
}

void FormulaTypesetter::finish(const QString& key, std::shared_ptr<const TypesetFormula> formula) {
    waiting_.remove(key);
    // Stored before the signal, so a slot that asks again finds the result. Failures are kept too,
    // which stops a refill from queuing the same bad formula endlessly.
    done_.insert(key, new Lookup{formula ? State::typeset : State::failed, std::move(formula)});
    Q_EMIT formulaReady();
}

FormulaTypesetter* FormulaTypesetter::shared() { return sharedTypesetter(); }

void FormulaTypesetter::setShared(FormulaTypesetter* typesetter) { sharedTypesetter() = typesetter; }

}  // namespace tarnwell
