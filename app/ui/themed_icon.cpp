#include "app/ui/themed_icon.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QFontMetrics>
#include <QIconEngine>
#include <QLabel>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <cmath>
#include <functional>
#include <optional>

static void initMaterialIcons() { Q_INIT_RESOURCE(material_icons); }

namespace tarnwell {

namespace {

QString resourcePath(const QString& name) {
    return QStringLiteral(":/assets/icons/material/") + name + QStringLiteral(".svg");
}

QPixmap drawn(const QString& name, QSize pixels, const QColor& colour) {
    QSvgRenderer renderer(resourcePath(name));
    if (!renderer.isValid()) return {};
    QPixmap pixmap(pixels);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
    // The artwork is black shapes: keep their coverage, take the colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), colour);
    return pixmap;
}

QPixmap devicePixmap(const QString& name, QSize pixels, const QColor& colour) {
    const QString key = QStringLiteral("tw-icon:%1:%2x%3:%4")
                            .arg(name)
                            .arg(pixels.width())
                            .arg(pixels.height())
                            .arg(colour.rgba(), 8, 16, QLatin1Char('0'));
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap)) return pixmap;
    pixmap = drawn(name, pixels, colour);
    if (!pixmap.isNull()) QPixmapCache::insert(key, pixmap);
    return pixmap;
}

class MaterialIconEngine : public QIconEngine {
public:
    // The colour of the active group for the palette of the moment, so a theme switch recolours.
    using Colour = std::function<QColor(const QPalette&)>;

    MaterialIconEngine(QString name, Colour colour, bool fixed)
        : name_(std::move(name)), colour_(std::move(colour)), fixed_(fixed) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QSize pixels(qRound(rect.width() * ratio), qRound(rect.height() * ratio));
        QPixmap pixmap = pixmap_(pixels, mode, state);
        pixmap.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect.topLeft(), pixmap);
    }
    // Asked in device pixels; QIcon sets the ratio on what it hands out.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return pixmap_(size, mode, state);
    }
    QIconEngine* clone() const override { return new MaterialIconEngine(name_, colour_, fixed_); }
    QString iconName() override { return name_; }
    bool isNull() override { return !QFile::exists(resourcePath(name_)); }

private:
    QPixmap pixmap_(const QSize& size, QIcon::Mode mode, QIcon::State) {
        const QPalette palette = QApplication::palette();
        QColor colour = colour_(palette);
        if (mode == QIcon::Disabled) {
            QPalette disabled = palette;
            disabled.setCurrentColorGroup(QPalette::Disabled);
            colour = fixed_ ? palette.color(QPalette::Disabled, QPalette::WindowText) : colour_(disabled);
            colour.setAlphaF(colour.alphaF() * 0.6);
        }
        return devicePixmap(name_, size, colour);
    }

    QString name_;
    Colour colour_;
    // A colour of its own, whatever the role: disabled, it greys like text.
    bool fixed_;
};

// Redraws what its widget shows from an icon when the theme's colours, the text scale or the screen
// change: a pixmap once drawn keeps its colour and size.
class IconRedraw : public QObject {
public:
    // Found by name: without its own meta-object a typed search would match any child object.
    static inline const QString kName = QStringLiteral("icon-redraw");

    explicit IconRedraw(QWidget* widget) : QObject(widget) {
        setObjectName(kName);
        widget->installEventFilter(this);
    }
    static IconRedraw* of(QObject* widget) {
        return static_cast<IconRedraw*>(widget->findChild<QObject*>(kName, Qt::FindDirectChildrenOnly));
    }
    std::function<void()> draw;

    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::PaletteChange:
            case QEvent::FontChange:
            case QEvent::ScreenChangeInternal:
                if (draw) draw();
                break;
            default: break;
        }
        return false;
    }
};

void ensureResources() {
    static const bool once = (initMaterialIcons(), true);
    Q_UNUSED(once);
}

}  // namespace

QIcon themedIcon(const QString& name, QPalette::ColorRole role) {
    ensureResources();
    return QIcon(new MaterialIconEngine(name, [role](const QPalette& palette) { return palette.color(role); }, false));
}

QIcon themedIcon(const QString& name, const QColor& colour) {
    ensureResources();
    return QIcon(new MaterialIconEngine(name, [colour](const QPalette&) { return colour; }, true));
}

QIcon themedIcon(const QString& name, QColor (*colourOf)(const QPalette&)) {
    ensureResources();
    return QIcon(new MaterialIconEngine(name, colourOf, true));
}

QPixmap themedIconPixmap(const QString& name, int side, const QColor& colour, qreal devicePixelRatio) {
    ensureResources();
    const int pixels = qRound(side * devicePixelRatio);
    QPixmap pixmap = devicePixmap(name, QSize(pixels, pixels), colour);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QLabel* iconLabel(const QString& name, int side, QPalette::ColorRole role) {
    auto* label = new QLabel;
    setIconPixmap(label, name, side, role);
    return label;
}

QLabel* iconLabel(const QString& name, int side, const QColor& colour) {
    auto* label = new QLabel;
    label->setPixmap(themedIconPixmap(name, side, colour, label->devicePixelRatioF()));
    return label;
}

void setIconPixmap(QLabel* label, const QString& name, int side, QPalette::ColorRole role) {
    // One redrawer per label: a later call replaces the icon it draws.
    auto* redraw = IconRedraw::of(label);
    if (!redraw) redraw = new IconRedraw(label);
    redraw->draw = [label, name, side, role] {
        label->setPixmap(themedIconPixmap(name, side, label->palette().color(role), label->devicePixelRatioF()));
    };
    redraw->draw();
}

int iconSideFor(const QFont& font) {
    // Material icons are drawn on a 24 grid for body text of 16: keep that proportion, on whole pixels.
    return std::max(12, int(std::lround(QFontMetricsF(font).height() * 1.25)));
}

void setIconOnly(QAbstractButton* button, const QString& icon, const QString& tooltip) {
    button->setIcon(themedIcon(icon));
    auto* redraw = IconRedraw::of(button);
    if (!redraw) {
        redraw = new IconRedraw(button);
        redraw->draw = [button] {
            const int side = iconSideFor(button->font());
            button->setIconSize(QSize(side, side));
        };
    }
    redraw->draw();
    button->setText(QString());
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
}

}  // namespace tarnwell
