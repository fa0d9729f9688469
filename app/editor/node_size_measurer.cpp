#include "app/editor/node_size_measurer.h"

#include "app/editor/node_shape_geometry.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell {

const ProviderFamily<MeasuredSizes, QString> measuredSizesBySheet(QStringLiteral("measuredSizesBySheet"),
                                                                  [](ProviderRef&, const QString&) {
                                                                      return std::make_shared<MeasuredSizes>();
                                                                  });

namespace {

constexpr double kMinBoxWidth = 40;
constexpr double kMinBoxHeight = 28;
constexpr int kMaxTitleLines = 4;
constexpr int kMaxDetailLines = 2;
constexpr int kMaxIconsShown = 5;
constexpr int kMaxTagChips = 3;
constexpr double kChipPaddingX = 8;
constexpr double kChipPaddingY = 2;
constexpr double kChipGap = 3;
constexpr double kChipRunGap = 2;
constexpr double kBadgeSize = 12;
constexpr std::size_t kFontLimit = 64;

struct BoxMetrics {
    double fontSize;
    double marginX;
    double marginY;
    double border;
};

BoxMetrics boxMetrics(const NodeStyle& style, bool isRoot) {
    return {nodeFontSize(style, isRoot), style.horizontalMargin.value_or(12), style.verticalMargin.value_or(6),
            style.borderWidth.value_or(1)};
}

bool isBoxShape(NodeShape shape) {
    return shape == NodeShape::fork || shape == NodeShape::bubble || shape == NodeShape::roundRect;
}

// Writes the parts of a signature, each after a blank, straight into the string's buffer: the
// layout signs every node it places, and a string or an append call per part would cost more
// than the layout itself.
class SignatureWriter {
public:
    explicit SignatureWriter(QString& out) : out_(out) { out_.resize(128); }
    ~SignatureWriter() { out_.truncate(end_); }
    SignatureWriter(const SignatureWriter&) = delete;
    SignatureWriter& operator=(const SignatureWriter&) = delete;

    void add(QLatin1StringView part) {
        separate();
        latin1(part);
    }
    void add(bool value) { add(value ? QLatin1StringView("true") : QLatin1StringView("false")); }
    void add(qsizetype number) {
        separate();
        decimal(number);
    }
    void add(const std::optional<double>& value) {
        if (!value) return add(QLatin1StringView("null"));
        separate();
        text(QString::number(*value));
    }
    // Free texts carry their length, so texts that contain blanks cannot run into their neighbours.
    void addFree(QStringView part) {
        separate();
        decimal(part.size());
        latin1(QLatin1StringView(":"));
        text(part);
    }
    // The texts joined with U+0001, as one free text.
    void addFree(const QStringList& texts) {
        qsizetype length = texts.isEmpty() ? 0 : texts.size() - 1;
        for (const QString& part : texts) length += part.size();
        separate();
        decimal(length);
        latin1(QLatin1StringView(":"));
        for (qsizetype i = 0; i < texts.size(); ++i) {
            if (i > 0) *room(1) = 0x0001;
            text(texts[i]);
        }
    }

private:
    char16_t* room(qsizetype count) {
        if (end_ + count > out_.size()) out_.resize(std::max(out_.size() * 2, end_ + count));
        char16_t* at = reinterpret_cast<char16_t*>(out_.data()) + end_;
        end_ += count;
        return at;
    }
    void separate() {
        if (end_ > 0) *room(1) = u' ';
    }
    void latin1(QLatin1StringView part) {
        char16_t* at = room(part.size());
        for (char c : part) *at++ = static_cast<unsigned char>(c);
    }
    void text(QStringView part) { std::copy(part.utf16(), part.utf16() + part.size(), room(part.size())); }
    void decimal(qsizetype number) {
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        latin1(QLatin1StringView(digits, end - digits));
    }

    QString& out_;
    qsizetype end_ = 0;
};

// A signature to keep, in a buffer of its own size: kept, the signing buffer itself would be copied
// whole on the next signing.
QString keptSignature(const QString& signature) { return QString(signature.constData(), signature.size()); }

}  // namespace

double nodeFontSize(const NodeStyle& style, bool isRoot) { return style.fontSize.value_or(isRoot ? 15 : 13); }

double nodeWidthLimit(const NodeStyle& style, bool isRoot) {
    const double styled = style.maxWidth && std::isfinite(*style.maxWidth) ? *style.maxWidth : 200;
    const double limit = std::max(styled, kMinBoxWidth);
    return isRoot ? std::max(limit, 320.0) : limit;
}

QString htmlToLines(const QString& html, bool singleLine) {
    static const QRegularExpression blockEnd(QStringLiteral("<br\\s*/?>|</p>|</div>|</li>"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression anyTag(QStringLiteral("<[^>]+>"));
    static const QRegularExpression manyBreaks(QStringLiteral("\n{3,}"));
    QString text = html;
    text.replace(blockEnd, singleLine ? QStringLiteral(" ") : QStringLiteral("\n"));
    text.remove(anyTag);
    text.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    if (!singleLine) text.replace(manyBreaks, QStringLiteral("\n\n"));
    return text.trimmed();
}

namespace {

// printableName's text, without a string of its own.
std::string_view printableShapeName(NodeShape shape) {
    static const auto names = [] {
        std::vector<std::pair<NodeShape, std::string>> all;
        for (const auto& [value, name] : EnumTable<NodeShape>::entries)
            all.emplace_back(value, std::string(EnumTable<NodeShape>::typeName) + '.' + std::string(name));
        return all;
    }();
    for (const auto& [value, name] : names)
        if (value == shape) return name;
    return EnumTable<NodeShape>::typeName;
}

}  // namespace

void writeSizeSignature(QString& signature, const MapNode& node, bool isRoot, bool showsAiBadge) {
    const NodeStyle& s = node.style;
    SignatureWriter add(signature);
    add.add(isRoot ? QLatin1StringView("r") : QLatin1StringView("n"));
    add.addFree(node.text);
    add.addFree(node.detailHtml ? QStringView(*node.detailHtml) : QStringView());
    add.add(node.icons.size());
    add.addFree(node.tags);
    add.add(node.noteHtml.has_value());
    add.add(node.link.has_value());
    add.add(showsAiBadge);
    add.add(s.fontSize);
    if (s.fontFamily)
        add.addFree(*s.fontFamily);
    else
        add.add(QLatin1StringView("null"));
    add.add(s.bold);
    add.add(s.italic);
    add.add(s.maxWidth);
    add.add(s.horizontalMargin);
    add.add(s.verticalMargin);
    add.add(s.borderWidth);
    add.add(QLatin1StringView(printableShapeName(s.shape)));
}

QString sizeSignature(const MapNode& node, bool isRoot, bool showsAiBadge) {
    QString signature;
    writeSizeSignature(signature, node, isRoot, showsAiBadge);
    return signature;
}

NodeSizeMeasurer::NodeSizeMeasurer(QSet<QString> aiNodeIds, QHash<QString, PresizedBox> presized,
                                   std::optional<QFont> baseFont)
    : aiNodeIds_(std::move(aiNodeIds)),
      presized_(std::move(presized)),
      baseFont_(baseFont ? *baseFont : QGuiApplication::font()) {}

namespace {

// Copies of one text mostly share their characters, so the pointers settle most comparisons.
bool sameText(const QString& a, const QString& b) {
    return a.size() == b.size() && (a.constData() == b.constData() || a == b);
}

bool sameText(const std::optional<QString>& a, const std::optional<QString>& b) {
    return a.has_value() == b.has_value() && (!a || sameText(*a, *b));
}

bool sameTexts(const QStringList& a, const QStringList& b) {
    return a.size() == b.size() && (a.constData() == b.constData() || a == b);
}

}  // namespace

std::shared_ptr<NodeSizeMeasurer> NodeSizeMeasurer::withInputs(QSet<QString> aiNodeIds,
                                                               QHash<QString, PresizedBox> presized) const {
    auto next = std::make_shared<NodeSizeMeasurer>(*this);
    next->aiNodeIds_ = std::move(aiNodeIds);
    next->presized_ = std::move(presized);
    // A kept node size holds while the node's badge and reported box are what they were.
    const bool sameAi = aiNodeIds_ == next->aiNodeIds_;
    if (sameAi && presized_.isSharedWith(next->presized_)) return next;
    const auto changedFor = [&](const QString& id) {
        if (!sameAi && aiNodeIds_.contains(id) != next->aiNodeIds_.contains(id)) return true;
        const auto before = presized_.constFind(id);
        const auto now = next->presized_.constFind(id);
        if ((before == presized_.constEnd()) != (now == next->presized_.constEnd())) return true;
        return before != presized_.constEnd() &&
               (before->size != now->size || !sameText(before->signature, now->signature));
    };
    for (qsizetype i = 0; i < measured_.size(); ++i)
        if (!stale_.at(i) && changedFor(measured_.at(i).id)) next->stale_[i] = true;
    return next;
}

NodeSizeMeasurer::SizeInputs::SizeInputs(const MapNode& node, bool isRoot)
    : isRoot(isRoot),
      text(node.text),
      detailHtml(node.detailHtml),
      iconCount(node.icons.size()),
      tags(node.tags),
      hasNote(node.noteHtml.has_value()),
      hasLink(node.link.has_value()),
      fontSize(node.style.fontSize),
      fontFamily(node.style.fontFamily),
      bold(node.style.bold),
      italic(node.style.italic),
      maxWidth(node.style.maxWidth),
      horizontalMargin(node.style.horizontalMargin),
      verticalMargin(node.style.verticalMargin),
      borderWidth(node.style.borderWidth),
      shape(node.style.shape) {}

bool NodeSizeMeasurer::SizeInputs::matches(const MapNode& node, bool root) const {
    const NodeStyle& s = node.style;
    return isRoot == root && sameText(text, node.text) && sameText(detailHtml, node.detailHtml) &&
           iconCount == node.icons.size() && sameTexts(tags, node.tags) && hasNote == node.noteHtml.has_value() &&
           hasLink == node.link.has_value() && fontSize == s.fontSize && sameText(fontFamily, s.fontFamily) &&
           bold == s.bold && italic == s.italic && maxWidth == s.maxWidth && horizontalMargin == s.horizontalMargin &&
           verticalMargin == s.verticalMargin && borderWidth == s.borderWidth && shape == s.shape;
}

QString NodeSizeMeasurer::signatureOf(const MapNode& node, bool isRoot) const {
    return sizeSignature(node, isRoot, showsAiBadge(node));
}

namespace {

size_t idHash(const QString& id) { return qHash(QStringView(id)); }

// A slot of the index holds the node's place + 1 below and the id hash's top half above, which
// settles nearly every comparison with another id without reading it.
constexpr int kPlaceBits = 32;
quint64 slotOf(size_t hash, qsizetype at) {
    return (quint64(hash >> 32) << kPlaceBits) | quint64(at + 1);
}
qsizetype placeIn(quint64 slot) { return qsizetype(slot & ((quint64(1) << kPlaceBits) - 1)) - 1; }
bool sameHashIn(quint64 slot, size_t hash) { return (slot >> kPlaceBits) == quint64(hash >> 32); }

}  // namespace

QSizeF NodeSizeMeasurer::measure(const MapNode& node, bool isRoot) {
    const bool next = isNextMeasured(node.id);
    const size_t hash = next ? 0 : idHash(node.id);
    const qsizetype at = next ? nextMeasured_ : findMeasured(node.id, hash);
    if (at >= 0) {
        nextMeasured_ = at + 1;
        const MeasuredNode& known = measured_.at(at);
        if (!stale_.at(at) && known.inputs.matches(node, isRoot)) return known.size;
    }
    const QSizeF size = signedSize(node, isRoot);
    keepMeasured(at, hash, {node.id, SizeInputs(node, isRoot), size});
    return size;
}

bool NodeSizeMeasurer::isNextMeasured(const QString& id) const {
    return nextMeasured_ < measured_.size() && sameText(measured_.at(nextMeasured_).id, id);
}

qsizetype NodeSizeMeasurer::findMeasured(const QString& id, size_t hash) const {
    if (measuredAt_.isEmpty()) return -1;
    const size_t mask = static_cast<size_t>(measuredAt_.size()) - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const quint64 slot = measuredAt_.at(static_cast<qsizetype>(i));
        if (slot == 0) return -1;
        if (sameHashIn(slot, hash) && sameText(measured_.at(placeIn(slot)).id, id)) return placeIn(slot);
    }
}

void NodeSizeMeasurer::prefetchMeasured(size_t hash) const {
    if (!measuredAt_.isEmpty())
        __builtin_prefetch(measuredAt_.constData() + (hash & (static_cast<size_t>(measuredAt_.size()) - 1)));
}

void NodeSizeMeasurer::fileMeasuredAt(qsizetype at, size_t hash) {
    const size_t mask = static_cast<size_t>(measuredAt_.size()) - 1;
    size_t i = hash & mask;
    while (measuredAt_.at(static_cast<qsizetype>(i)) != 0) i = (i + 1) & mask;
    measuredAt_[static_cast<qsizetype>(i)] = slotOf(hash, at);
}

void NodeSizeMeasurer::indexMeasured(qsizetype slots) {
    measuredAt_.fill(0, slots);
    for (qsizetype at = 0; at < measured_.size(); ++at) fileMeasuredAt(at, idHash(measured_.at(at).id));
}

void NodeSizeMeasurer::keepMeasured(qsizetype at, size_t hash, MeasuredNode measured) {
    if (at >= 0) {
        measured_.set(at, std::move(measured));
        stale_[at] = false;
        nextMeasured_ = at + 1;
        return;
    }
    if (measured_.size() >= kMeasuredNodeLimit) {
        measured_.clear();
        stale_.clear();
        measuredAt_.fill(0);
    }
    if (2 * (measured_.size() + 1) > measuredAt_.size())
        indexMeasured(std::max<qsizetype>(1024, 2 * measuredAt_.size()));
    fileMeasuredAt(measured_.size(), hash);
    measured_.append(std::move(measured));
    stale_.append(false);
    nextMeasured_ = measured_.size();
}

void NodeSizeMeasurer::expectNodes(qsizetype count) {
    if (!measured_.isEmpty() || count > kMeasuredNodeLimit) return;
    measured_.reserve(count);
    stale_.reserve(count);
    qsizetype slots = 1024;
    while (slots < 2 * count) slots *= 2;
    if (slots > measuredAt_.size()) indexMeasured(slots);
}

QSizeF NodeSizeMeasurer::signedSize(const MapNode& node, bool isRoot) {
    // Signed into one kept buffer: most nodes find their size, and the buffer is copied only when
    // a new size is cached.
    QString& signature = signatureBuffer_;
    writeSizeSignature(signature, node, isRoot, showsAiBadge(node));
    const auto reported = presized_.constFind(node.id);
    if (reported != presized_.constEnd() && reported->signature == signature) return reported->size;
    if (const auto cached = cachedSize(signature)) return *cached;

    const QSizeF size = computeSize(node, isRoot);
    cacheSize(signature, size);
    return size;
}

int NodeSizeMeasurer::cachedSizeCount() const {
    const std::shared_lock lock(cache_->mutex);
    return static_cast<int>(cache_->sizes.size());
}

std::optional<QSizeF> NodeSizeMeasurer::cachedSize(const QString& signature) const {
    const std::shared_lock lock(cache_->mutex);
    const auto cached = cache_->sizes.constFind(signature);
    if (cached == cache_->sizes.constEnd()) return std::nullopt;
    return *cached;
}

void NodeSizeMeasurer::cacheSize(const QString& signature, QSizeF size) {
    const std::unique_lock lock(cache_->mutex);
    fileComputedSize(keptSignature(signature), size);
}

void NodeSizeMeasurer::fileComputedSize(QString signature, QSizeF size) {
    QHash<QString, QSizeF>& sizes = cache_->sizes;
    std::deque<QString>& order = cache_->order;
    // One look-up both finds and files it, taking the signature's buffer; another measurer sharing
    // the sizes may have computed it meanwhile, and the size it computed is this one.
    const qsizetype filed = sizes.size();
    const auto slot = sizes.emplace(std::move(signature), size);
    if (sizes.size() == filed) return;
    // Kept before the trim moves the entries: the bound is far above the trim, so the new one is
    // never among the oldest.
    order.push_back(slot.key());
    if (sizes.size() > cache_->limit) {
        for (int i = 0; i < kCacheTrim && !order.empty(); ++i) {
            sizes.remove(order.front());
            order.pop_front();
        }
    }
}

// The nodes to measure ahead, shared by the threads that measure them. Each node has slots of its
// own for what its measuring gives, and each run a flag for when it is done, so only the count of
// finished nodes takes the lock.
struct NodeSizeMeasurer::MeasureAhead {
    const QList<MapNode>* nodes = nullptr;
    // The indices of the nodes to measure, ascending; held here, not asked of the caller: a helper
    // that starts after the caller returned reads it.
    std::vector<qsizetype> todo;
    qsizetype total = 0;
    qsizetype rootIndex = 0;
    // The caller's measurer, whose reported and cached sizes need no computing; none when it has none.
    const NodeSizeMeasurer* known = nullptr;
    // By place in `todo`; empty for a node whose size was known.
    std::vector<QString> signatures;
    std::vector<std::optional<SizeInputs>> inputs;
    std::vector<QSizeF> sizes;
    // Of the ids, for filing the nodes kept.
    std::vector<size_t> idHashes;
    std::unique_ptr<std::atomic<bool>[]> runDone;
    std::atomic<qsizetype> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    qsizetype done = 0;

    bool allTaken() const { return next.load() >= total; }

    // Takes a run of nodes and measures it; false when none is left. Only a thread that took a run
    // touches the nodes, and the caller waits for every taken run, so a helper that starts late
    // touches nothing.
    bool measureRun(const NodeSizeMeasurer& measurer, QString& signature) {
        const qsizetype from = next.fetch_add(kRun);
        if (from >= total) return false;
        const qsizetype to = std::min(total, from + kRun);
        for (qsizetype k = from; k < to; ++k) {
            const qsizetype i = todo[size_t(k)];
            const MapNode& node = (*nodes)[i];
            writeSizeSignature(signature, node, i == rootIndex, measurer.showsAiBadge(node));
            if (const auto size = known ? known->knownSize(node, signature) : std::nullopt) {
                sizes[k] = *size;
            } else {
                sizes[k] = measurer.computeSize(node, i == rootIndex);
                signatures[k] = keptSignature(signature);
            }
            inputs[k].emplace(node, i == rootIndex);
            idHashes[k] = idHash(node.id);
        }
        runDone[from / kRun].store(true, std::memory_order_release);
        const std::lock_guard lock(mutex);
        done += to - from;
        if (done == total) finished.notify_all();
        return true;
    }

    // Short runs, so that the caller seldom waits long for a helper the system set aside.
    static constexpr qsizetype kRun = 16;
};

std::optional<QSizeF> NodeSizeMeasurer::knownSize(const MapNode& node, const QString& signature) const {
    const auto reported = presized_.constFind(node.id);
    if (reported != presized_.constEnd() && reported->signature == signature) return reported->size;
    return cachedSize(signature);
}

qsizetype NodeSizeMeasurer::keptUnchanged(const MapNode& node, bool isRoot, qsizetype hint) const {
    const qsizetype at = hint < measured_.size() && sameText(measured_.at(hint).id, node.id)
                             ? hint
                             : findMeasured(node.id, idHash(node.id));
    return at >= 0 && !stale_.at(at) && measured_.at(at).inputs.matches(node, isRoot) ? at : -1;
}

std::vector<QSizeF> NodeSizeMeasurer::measureAhead(const QList<MapNode>& nodes, const QString& rootId) {
    // Few nodes are measured faster by the layout than handed out.
    const qsizetype count = nodes.size();
    if (count < kMeasureAheadMinimum) return {};
    const auto root =
        std::find_if(nodes.cbegin(), nodes.cend(), [&](const MapNode& node) { return node.id == rootId; });
    const qsizetype rootIndex = root == nodes.cend() ? 0 : root - nodes.cbegin();
    std::vector<QSizeF> out(static_cast<size_t>(count));
    auto run = std::make_shared<MeasureAhead>();
    run->nodes = &nodes;
    run->rootIndex = rootIndex;
    // A node kept unchanged since this measurer last measured it keeps its size: comparing its
    // fields costs far less than signing it. A sheet laid out again mostly lies in the order kept.
    run->todo.reserve(size_t(count));
    if (measured_.isEmpty()) {
        for (qsizetype i = 0; i < count; ++i) run->todo.push_back(i);
    } else {
        // The texts compared lie apart on the heap: those of nodes a few ahead, and of the kept
        // nodes likely to match them, start loading while these are compared.
        constexpr qsizetype kAhead = 8;
        const auto prefetchText = [](const QString& text) { __builtin_prefetch(text.constData()); };
        qsizetype hint = 0;
        for (qsizetype i = 0; i < count; ++i) {
            if (i + kAhead < count) {
                prefetchText(nodes[i + kAhead].id);
                prefetchText(nodes[i + kAhead].text);
            }
            if (hint + kAhead < measured_.size()) {
                const MeasuredNode& ahead = measured_.at(hint + kAhead);
                prefetchText(ahead.id);
                prefetchText(ahead.inputs.text);
            }
            const qsizetype at = keptUnchanged(nodes[i], i == rootIndex, hint);
            if (at < 0) {
                run->todo.push_back(i);
                continue;
            }
            out[size_t(i)] = measured_.at(at).size;
            hint = at + 1;
        }
    }
    // Few changed nodes are measured faster here than handed out.
    const qsizetype total = qsizetype(run->todo.size());
    if (total < kMeasureAheadMinimum) {
        for (const qsizetype i : run->todo) out[size_t(i)] = measure(nodes[i], i == rootIndex);
        return out;
    }
    run->total = total;
    if (!presized_.isEmpty() || cachedSizeCount() > 0) run->known = this;
    run->signatures.resize(total);
    run->inputs.resize(total);
    run->sizes.resize(total);
    run->idHashes.resize(total);
    run->runDone = std::make_unique<std::atomic<bool>[]>((total + MeasureAhead::kRun - 1) / MeasureAhead::kRun);
    {
        const std::unique_lock lock(cache_->mutex);
        // Sizes trimmed before the layout reads them would be computed again, on this thread alone.
        cache_->limit = std::max(cache_->limit, cache_->sizes.size() + total);
        cache_->sizes.reserve(cache_->sizes.size() + total);
    }
    expectNodes(count);

    // This thread measures too, so the pool's threads only help and a busy pool delays nothing.
    QThreadPool& pool = *QThreadPool::globalInstance();
    const qsizetype helpers = std::min<qsizetype>(pool.maxThreadCount() - 1, total / MeasureAhead::kRun);
    for (qsizetype h = 0; h < helpers; ++h) {
        // A font resolves its typeface per thread, so each helper measures with fonts of its own.
        const bool started = pool.tryStart([run, aiNodeIds = aiNodeIds_, font = baseFont_] {
            if (run->allTaken()) return;
            const NodeSizeMeasurer measurer(aiNodeIds, {}, font);
            QString signature;
            while (run->measureRun(measurer, signature)) {
            }
        });
        if (!started) break;
    }
    // Between its runs this thread files the nodes measured so far, in their order, while the
    // helpers measure on. Nodes of equal signatures were each measured: they are rare, and looking
    // for them first would cost more than measuring them. Each measured node is kept as measure()
    // keeps it, so a later measure call finds it without signing it again.
    qsizetype filed = 0;
    const auto fileFinishedRuns = [&] {
        qsizetype to = filed;
        while (to < total && run->runDone[to / MeasureAhead::kRun].load(std::memory_order_acquire))
            to = std::min(total, to + MeasureAhead::kRun);
        if (to == filed) return;
        // Their index slots load while the sizes are filed.
        for (qsizetype k = filed; k < to; ++k) prefetchMeasured(run->idHashes[k]);
        {
            const std::unique_lock lock(cache_->mutex);
            for (qsizetype k = filed; k < to; ++k)
                if (!run->signatures[k].isEmpty()) fileComputedSize(std::move(run->signatures[k]), run->sizes[k]);
        }
        for (qsizetype k = filed; k < to; ++k) {
            const qsizetype i = run->todo[size_t(k)];
            const QString& id = nodes[i].id;
            const size_t hash = run->idHashes[k];
            out[size_t(i)] = run->sizes[k];
            keepMeasured(isNextMeasured(id) ? nextMeasured_ : findMeasured(id, hash), hash,
                         {id, std::move(*run->inputs[k]), run->sizes[k]});
        }
        filed = to;
    };
    while (run->measureRun(*this, signatureBuffer_)) fileFinishedRuns();
    {
        std::unique_lock lock(run->mutex);
        run->finished.wait(lock, [&] { return run->done == total; });
    }
    fileFinishedRuns();
    return out;
}

QSizeF NodeSizeMeasurer::computeSize(const MapNode& node, bool isRoot) const { return layoutBox(node, isRoot).size; }

QSizeF NodeSizeMeasurer::measureBox(const MapNode& node, bool isRoot, double widthLimit, bool inner) const {
    return layoutContent(node, isRoot, widthLimit, inner).size;
}

NodeBoxLayout NodeSizeMeasurer::layoutBox(const MapNode& node, bool isRoot) const {
    const NodeShape shape = node.style.shape;
    const double limit = nodeWidthLimit(node.style, isRoot);
    const double b = boxMetrics(node.style, isRoot).border;
    // Made around its content, never default-made (see TextBlock::font).
    if (isBoxShape(shape)) {
        NodeBoxLayout box{.shape = shape,
                          .size = {},
                          .borderWidth = b,
                          .contentOffset = QPointF(b, b),
                          .content = layoutContent(node, isRoot, limit, false)};
        box.size = box.content.size;
        return box;
    }
    // A shaped body: the content is measured as if inside a border of its own, then the shape is
    // wrapped around it.
    std::optional<NodeContentLayout> content;
    QSizeF contentSize;
    const QSizeF outer = shapedBoxOuterSize(shape, limit - 2 * b, [&](double contentWidth) {
        content = layoutContent(node, isRoot, contentWidth + 2 * b, true);
        contentSize = content->size - QSizeF(2 * b, 2 * b);
        return contentSize;
    });
    const QSizeF size(std::max(kMinBoxWidth, outer.width() + 2 * b), std::max(kMinBoxHeight, outer.height() + 2 * b));
    return {.shape = shape,
            .size = size,
            .borderWidth = b,
            .contentOffset = QPointF(b, b) + shapedContentOffset(shape, size - QSizeF(2 * b, 2 * b), contentSize),
            .content = std::move(*content)};
}

TextFont& NodeSizeMeasurer::fontFor(int pixelSize, std::optional<bool> bold, std::optional<bool> italic,
                                    const std::optional<QString>& family) const {
    const FontKey key{pixelSize, bold, italic, family};
    auto& fonts = fonts_.fonts;
    for (const auto& [held, font] : fonts)
        if (held == key) return *font;
    // A map's styles use few fonts; the bound only keeps a map of many families from growing this.
    if (fonts.size() >= kFontLimit) fonts.clear();
    QFont font = fontOfPixelSize(baseFont_, key.pixelSize);
    if (key.bold) font.setWeight(*key.bold ? QFont::Bold : QFont::Normal);
    if (key.italic) font.setItalic(*key.italic);
    if (key.family) font.setFamilies({*key.family});
    return *fonts.emplace_back(key, std::make_unique<TextFont>(std::move(font))).second;
}

NodeContentLayout NodeSizeMeasurer::layoutContent(const MapNode& node, bool isRoot, double widthLimit,
                                                  bool inner) const {
    const BoxMetrics m = boxMetrics(node.style, isRoot);
    const double f = m.fontSize;
    const double h = m.marginX;
    const double v = m.marginY;
    const double b = m.border;

    QList<NodeBadge> badges;
    if (node.noteHtml) badges << NodeBadge::note;
    if (node.link) badges << NodeBadge::link;
    if (showsAiBadge(node)) badges << NodeBadge::ai;
    double badgeWidth = 0;
    for (NodeBadge badge : badges) badgeWidth += (badge == NodeBadge::note ? 4 : 2) + kBadgeSize;

    const double innerWidth = widthLimit - 2 * h - 2 * b;
    const double titleLimit = std::max(1.0, innerWidth - badgeWidth);

    TextFont& titleFont = fontFor(qRound(f), node.style.bold || isRoot, node.style.italic, node.style.fontFamily);
    const QString titleText = node.text.isEmpty() ? QStringLiteral("(untitled)") : node.text;
    NodeContentLayout out(
        layoutTextBlock(titleText, titleFont, titleLimit, isRoot ? std::nullopt : std::optional<int>(kMaxTitleLines)));

    double columnWidth = out.title.size.width();
    double height = out.title.size.height();
    double iconRowWidth = 0;
    if (!node.icons.isEmpty()) {
        out.iconSize = std::clamp(0.9 * f, 10.0, 18.0);
        out.iconIds = node.icons.mid(0, kMaxIconsShown);
        iconRowWidth = out.iconIds.size() * (out.iconSize + 2);
        height += out.iconSize + 2;
    }
    const double width = std::max(columnWidth + badgeWidth, iconRowWidth);
    columnWidth = width - badgeWidth;
    const double headerHeight = height;

    // Positions are relative to the padded content box, which starts inside the border.
    const double iconRowHeight = out.iconIds.isEmpty() ? 0 : out.iconSize + 2;
    out.iconRowPos = QPointF(h + (columnWidth - iconRowWidth) / 2, v);
    out.titlePos = QPointF(h + (columnWidth - out.title.size.width()) / 2, v + iconRowHeight);
    double badgeX = h + columnWidth;
    for (NodeBadge badge : badges) {
        badgeX += badge == NodeBadge::note ? 4 : 2;
        out.badges.append({badge, QRectF(badgeX, v, kBadgeSize, kBadgeSize)});
        badgeX += kBadgeSize;
    }

    double contentWidth = width;
    if (!node.tags.isEmpty()) {
        QStringList chipTexts = node.tags.mid(0, kMaxTagChips);
        if (node.tags.size() > kMaxTagChips) chipTexts << u'+' + QString::number(node.tags.size() - kMaxTagChips);
        const double rowLimit = std::max(1.0, innerWidth);
        TextFont& chipFont = fontFor(9);
        struct Row {
            QList<NodeContentLayout::Chip> chips;
            double width = 0;
            double height = 0;
        };
        QList<Row> rows{Row{}};
        for (const QString& text : chipTexts) {
            NodeContentLayout::Chip chip{layoutTextBlock(text, chipFont, std::max(1.0, rowLimit - kChipPaddingX)), {}};
            const QSizeF chipSize(chip.text.size.width() + kChipPaddingX, chip.text.size.height() + kChipPaddingY);
            chip.rect.setSize(chipSize);
            Row& row = rows.last();
            if (!row.chips.isEmpty() && row.width + kChipGap + chipSize.width() > rowLimit) rows.append(Row{});
            Row& target = rows.last();
            chip.rect.moveLeft(target.chips.isEmpty() ? 0 : target.width + kChipGap);
            target.width = chip.rect.right();
            target.height = std::max(target.height, chipSize.height());
            target.chips.append(chip);
        }
        double rowsHeight = 0;
        for (const Row& row : rows) {
            contentWidth = std::max(contentWidth, row.width);
            rowsHeight += row.height;
        }
        const double chipsWidthArea = std::max(contentWidth, 0.0);
        double rowTop = v + headerHeight + kChipGap;
        for (const Row& row : rows) {
            const double left = h + (chipsWidthArea - row.width) / 2;
            for (NodeContentLayout::Chip chip : row.chips) {
                chip.rect.translate(left, rowTop);
                out.chips.append(chip);
            }
            rowTop += row.height + kChipRunGap;
        }
        height += rowsHeight + kChipGap + kChipRunGap * (rows.size() - 1);
    }

    if (node.detailHtml && !node.detailHtml->isEmpty()) {
        const QString detailText = htmlToLines(*node.detailHtml, true);
        if (!detailText.isEmpty()) {
            TextFont& detailFont = fontFor(qRound(std::clamp(f - 2, 9.0, 11.0)), std::nullopt, true);
            out.detail = layoutTextBlock(detailText, detailFont, std::max(1.0, innerWidth), kMaxDetailLines);
            contentWidth = std::max(contentWidth, out.detail->size.width());
            out.detailPos = QPointF(h, v + height + 2);
            height += out.detail->size.height() + 2;
        }
    }

    const double minWidth = inner ? 0 : kMinBoxWidth;
    const double minHeight = inner ? 0 : kMinBoxHeight;
    out.size = QSizeF(std::clamp(contentWidth + 2 * h + 2 * b, std::min(minWidth, widthLimit), widthLimit),
                      std::max(minHeight, height + 2 * v + 2 * b));
    return out;
}

}  // namespace tarnwell
