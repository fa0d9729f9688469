#pragma once
// Predicts a node box's size from the node's data, without building the node card, so the layout
// can work from data alone. The box layout it computes (NodeBoxLayout) is also what the node body
// paints, so measured and drawn boxes agree.

#include "app/core/providers.h"
#include "app/editor/node_text_layout.h"
#include "app/model/map_node.h"

#include <QFont>
#include <QHash>
#include <QRectF>
#include <QSet>
#include <QSizeF>
#include <QString>

#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace tarnwell {

// A box size the editor saw on screen, valid while the node's signature is unchanged.
struct PresizedBox {
    QString signature;
    QSizeF size;
};

enum class NodeBadge { note, link, ai };

// Where a node's content sits inside its padded content box (the box without its border): the icon
// row above the title, the badges beside them, the tag chips and the detail line below.
struct NodeContentLayout {
    NodeContentLayout() = default;
    // Made around its title, not default-made (see TextBlock::font).
    explicit NodeContentLayout(TextBlock title) : title(std::move(title)) {}

    // The measured box, border included (see NodeSizeMeasurer::measureBox).
    QSizeF size;
    TextBlock title;
    QPointF titlePos;
    QStringList iconIds;
    double iconSize = 0;
    QPointF iconRowPos;
    struct Badge {
        NodeBadge kind;
        QRectF rect;
    };
    QList<Badge> badges;
    struct Chip {
        TextBlock text;
        QRectF rect;
    };
    QList<Chip> chips;
    std::optional<TextBlock> detail;
    QPointF detailPos;
};

// A node's whole box: its outer size and where the padded content lies in it.
struct NodeBoxLayout {
    NodeShape shape = NodeShape::fork;
    QSizeF size;
    double borderWidth = 1;
    QPointF contentOffset;
    NodeContentLayout content;
};

class NodeSizeMeasurer {
public:
    static constexpr int kCacheLimit = 50000;
    static constexpr int kCacheTrim = 1000;
    // Fewer nodes than this are left to the measure calls.
    static constexpr int kMeasureAheadMinimum = 256;

    explicit NodeSizeMeasurer(QSet<QString> aiNodeIds = {}, QHash<QString, PresizedBox> presized = {},
                              std::optional<QFont> baseFont = std::nullopt);

    // A measurer of other AI ids and reported sizes that shares the sizes this one computed, and
    // will compute: a computed size depends on the signature and the base font alone.
    std::shared_ptr<NodeSizeMeasurer> withInputs(QSet<QString> aiNodeIds, QHash<QString, PresizedBox> presized) const;

    const QSet<QString>& aiNodeIds() const { return aiNodeIds_; }
    const QHash<QString, PresizedBox>& presized() const { return presized_; }
    const QFont& baseFont() const { return baseFont_; }

    // The box size: a reported size while its signature holds, else a cached or computed one.
    QSizeF measure(const MapNode& node, bool isRoot);
    // Makes room to keep this many measured nodes at once, rather than growing step by step, when
    // it keeps none yet.
    void expectNodes(qsizetype count);

    // Computes the sizes the cache lacks for these nodes on idle worker threads as well as this
    // one, so that a layout of the nodes right after finds them cached (the cache's bound grows to
    // hold them all). Nodes kept unchanged since this measurer measured them are not signed again.
    // The root is the first node with `rootId`, else the first node, as the layout takes it. By
    // node, the size measure() gives it; empty, measuring nothing, for fewer nodes than
    // kMeasureAheadMinimum.
    std::vector<QSizeF> measureAhead(const QList<MapNode>& nodes, const QString& rootId);

    // The uncached computation of a box's size.
    QSizeF computeSize(const MapNode& node, bool isRoot) const;
    // The box at a width limit; an inner measurement (for shaped bodies) has no minimum size.
    QSizeF measureBox(const MapNode& node, bool isRoot, double widthLimit, bool inner = false) const;

    // The full box layout, for painting; its size is computeSize's.
    NodeBoxLayout layoutBox(const MapNode& node, bool isRoot) const;

    bool showsAiBadge(const MapNode& node) const { return aiNodeIds_.contains(node.id); }
    QString signatureOf(const MapNode& node, bool isRoot) const;
    int cachedSizeCount() const;

private:
    // The size by signature: a reported one, else a cached or computed one.
    QSizeF signedSize(const MapNode& node, bool isRoot);
    NodeContentLayout layoutContent(const MapNode& node, bool isRoot, double widthLimit, bool inner) const;
    std::optional<QSizeF> cachedSize(const QString& signature) const;
    // A reported size of the signature, else a cached one; safe beside the thread that owns the
    // measurer while that thread only files sizes and nodes.
    std::optional<QSizeF> knownSize(const MapNode& node, const QString& signature) const;
    void cacheSize(const QString& signature, QSizeF size);
    // cacheSize's work, with the cache's lock held.
    void fileComputedSize(QString signature, QSizeF size);
    // The base font at a pixel size with the given overrides; a font left unset keeps the base's.
    struct FontKey {
        int pixelSize = 0;
        std::optional<bool> bold;
        std::optional<bool> italic;
        std::optional<QString> family;
        bool operator==(const FontKey&) const = default;
    };
    // The font is kept until the next call at least.
    TextFont& fontFor(int pixelSize, std::optional<bool> bold = std::nullopt, std::optional<bool> italic = std::nullopt,
                      const std::optional<QString>& family = std::nullopt) const;
    // A copy starts empty: a font caches its typeface for the thread that used it, and a copied
    // measurer may be used on another thread.
    struct FontCache {
        std::vector<std::pair<FontKey, std::unique_ptr<TextFont>>> fonts;
        FontCache() = default;
        FontCache(const FontCache&) {}
        FontCache& operator=(const FontCache&) {
            fonts.clear();
            return *this;
        }
    };

    QSet<QString> aiNodeIds_;
    QHash<QString, PresizedBox> presized_;
    QFont baseFont_;
    // Fonts kept once matched to a typeface, with the widths of the words laid out in them: a fresh
    // QFont looks its typeface up again on first use, which costs more than laying out a short title.
    mutable FontCache fonts_;
    // Computed sizes by signature, oldest first in `order`; shared by the copies of a measurer,
    // which may be used on other threads. The bound grows to hold a sheet measured ahead whole.
    struct ComputedSizes {
        mutable std::shared_mutex mutex;
        QHash<QString, QSizeF> sizes;
        std::deque<QString> order;
        qsizetype limit = kCacheLimit;
    };
    std::shared_ptr<ComputedSizes> cache_ = std::make_shared<ComputedSizes>();
    QString signatureBuffer_;

    // The values of a node that its signature signs, apart from the AI badge, which goes by id.
    struct SizeInputs {
        SizeInputs(const MapNode& node, bool isRoot);
        bool matches(const MapNode& node, bool isRoot) const;

        bool isRoot;
        QString text;
        std::optional<QString> detailHtml;
        qsizetype iconCount;
        QStringList tags;
        bool hasNote;
        bool hasLink;
        std::optional<double> fontSize;
        std::optional<QString> fontFamily;
        bool bold;
        bool italic;
        std::optional<double> maxWidth;
        std::optional<double> horizontalMargin;
        std::optional<double> verticalMargin;
        std::optional<double> borderWidth;
        NodeShape shape;
    };
    struct MeasuredNode {
        QString id;
        SizeInputs inputs;
        QSizeF size;
    };
    // The size each node id last measured, with what it was measured from: a layout measures every
    // node, mostly unchanged, and comparing its fields (whose texts it mostly shares with the kept
    // ones) costs far less than signing it again. Kept in the order measured, so a layout of the
    // same sheet finds each node right after the one before; by id otherwise. Shared by copies
    // until one writes, a block at a time: a copy that keeps a few changed nodes of a large sheet
    // copies their blocks, not every node. Cleared when it reaches the bound.
    static constexpr int kMeasuredNodeLimit = 4 * kCacheLimit;
    class MeasuredNodes {
    public:
        qsizetype size() const { return size_; }
        bool isEmpty() const { return size_ == 0; }
        const MeasuredNode& at(qsizetype i) const { return blocks_.at(i >> kBlockBits).at(i & kBlockMask); }
        void set(qsizetype i, MeasuredNode node) { blocks_[i >> kBlockBits][i & kBlockMask] = std::move(node); }
        void append(MeasuredNode node) {
            if ((size_ & kBlockMask) == 0) {
                blocks_.append(QList<MeasuredNode>());
                blocks_.last().reserve(kBlock);
            }
            blocks_.last().append(std::move(node));
            ++size_;
        }
        void clear() {
            blocks_.clear();
            size_ = 0;
        }
        void reserve(qsizetype count) { blocks_.reserve((count + kBlockMask) >> kBlockBits); }

    private:
        static constexpr int kBlockBits = 10;
        static constexpr qsizetype kBlock = qsizetype(1) << kBlockBits;
        static constexpr qsizetype kBlockMask = kBlock - 1;
        QList<QList<MeasuredNode>> blocks_;
        qsizetype size_ = 0;
    };
    MeasuredNodes measured_;
    // Set for a kept node when new inputs may give it another size; held apart from the nodes, so
    // that a copy marking some copies flags, not nodes.
    QList<bool> stale_;
    // Where each id is kept: slots found from the id's hash (the next one while taken), 0 when
    // free, never over half full. Plain numbers: filing one costs no string, and a copy that files a
    // node copies the table in one go.
    QList<quint64> measuredAt_;
    qsizetype nextMeasured_ = 0;
    // Whether the id's node is kept right after the one found last, as a layout of the same sheet
    // finds it.
    bool isNextMeasured(const QString& id) const;
    // Where the id's node is kept, -1 for none.
    qsizetype findMeasured(const QString& id, size_t hash) const;
    // Where the node is kept with these inputs and a size that still holds, looked for at `hint`
    // first; -1 when it is not.
    qsizetype keptUnchanged(const MapNode& node, bool isRoot, qsizetype hint) const;
    // Starts loading the slot a look-up of the id's hash reads first: the index of a large sheet
    // lies far beyond the caches, so filing asks for a run's slots before it needs them.
    void prefetchMeasured(size_t hash) const;
    // Keeps the node at `at`, or as a new one (-1) of the id's hash.
    void keepMeasured(qsizetype at, size_t hash, MeasuredNode measured);
    void fileMeasuredAt(qsizetype at, size_t hash);
    // Files every kept node again, in a table of `slots` (a power of two).
    void indexMeasured(qsizetype slots);

    struct MeasureAhead;
};

// The node sizes the canvas of a sheet measured (node id → signature and size), for those who lay
// out nodes of that sheet away from the canvas.
class MeasuredSizes : public Notifier<QHash<QString, PresizedBox>> {
public:
    void publish(QHash<QString, PresizedBox> sizes) { setState(std::move(sizes)); }
};
extern const ProviderFamily<MeasuredSizes, QString> measuredSizesBySheet;

// The values a box size depends on, as one text: nodes with equal signatures measure the same.
QString sizeSignature(const MapNode& node, bool isRoot, bool showsAiBadge);
// The same signature written into `signature` in place of its text, keeping its buffer.
void writeSizeSignature(QString& signature, const MapNode& node, bool isRoot, bool showsAiBadge);

// A node's width limit: the style's maxWidth (200 when unset), at least the 40 px minimum box, and
// at least 320 for the root.
double nodeWidthLimit(const NodeStyle& style, bool isRoot);

// The title font size: the style's, else 15 for the root and 13 for other nodes.
double nodeFontSize(const NodeStyle& style, bool isRoot);

// Plain text of note or detail HTML: block ends become line breaks (blanks in single-line mode),
// tags are dropped and the common entities decoded.
QString htmlToLines(const QString& html, bool singleLine = false);

}  // namespace tarnwell
