#include "VeltoMac/app/PairingArtworkItem.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGOpacityNode>
#include <QSGRendererInterface>
#include <QSGTexture>
#include <QSGTransformNode>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace velto {

namespace {

// Asked on the scene graph's thread while it synchronises, when the window's context is current there.
bool sceneRasterisedOnCpu(QQuickWindow& window) {
    const auto api = window.rendererInterface()->graphicsApi();
    if (api == QSGRendererInterface::Software) return true;
    if (api != QSGRendererInterface::OpenGL) return false;
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context) return false;
    const auto* renderer = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER));
    if (!renderer) return false;
    for (const char* software : {"llvmpipe", "softpipe", "Software Rasterizer", "SWR"})
        if (std::strstr(renderer, software)) return true;
    return false;
}

// One layer of the card: an image under its own opacity. Its node stays in the tree for the card's life; a
// layer not needed is blocked by a zero opacity and holds a one-pixel image.
class LayerNode final : public QSGOpacityNode {
public:
    LayerNode(QQuickWindow& window, const QImage& image, const QRectF& rect, double opacity)
        : image_(window.createImageNode()) {
        image_->setOwnsTexture(false);
        image_->setFiltering(QSGTexture::Linear);
        show(window, image);
        image_->setRect(rect);
        setOpacity(opacity);
        appendChildNode(image_);
    }
    ~LayerNode() override {
        removeChildNode(image_);
        delete image_;
    }

    void show(QQuickWindow& window, const QImage& image) {
        std::unique_ptr<QSGTexture> texture(
            window.createTextureFromImage(image, QQuickWindow::TextureHasAlphaChannel));
        texture->setFiltering(QSGTexture::Linear);
        image_->setTexture(texture.get());
        texture_ = std::move(texture); // the old texture goes once the node has let go of it
        empty_ = false;
    }
    void fade(double opacity) { setOpacity(std::clamp(opacity, 0.0, 1.0)); }
    void clear(QQuickWindow& window) {
        fade(0);
        if (empty_) return;
        show(window, nothing());
        empty_ = true;
    }
    void place(const QRectF& rect) { image_->setRect(rect); }

    static QImage nothing() {
        QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        return image;
    }

private:
    QSGImageNode* image_;
    std::unique_ptr<QSGTexture> texture_;
    bool empty_ = false;
};

// The card's layers, bottom to top, made for one view at one pixel scale: the plates and the code as images
// made once, whose opacities change; the motes and the ring as images drawn anew. An (identity) transform
// node, because the software renderer takes a changed layer's position from its parent only when the parent
// is a node of that kind.
class CardNode final : public QSGTransformNode {
public:
    CardNode(QQuickWindow& window, const MagicPairingView& view, qreal pixelScale, const QRectF& rect,
             int generation)
        : generation(generation)
        , scale(pixelScale)
        , rect(rect) {
        using Painter = MagicPairingPainter;
        const GreyImage& qr = view.artwork() ? view.artwork()->qrImage : *view.still();
        const QImage none = LayerNode::nothing();
        white = add(window, Painter::plateLayer(PairingChoreography::whitePlate, scale), 1);
        dark = add(window, view.artwork() ? Painter::plateLayer(PairingChoreography::darkPlate, scale) : none,
                   0);
        code = add(window, Painter::codeLayer(qr, scale), 0);
        motes = add(window, none, 0);
        ring = add(window, none, 0);
    }
    void place(const QRectF& to) {
        rect = to;
        for (LayerNode* layer : {white, dark, code, motes, ring})
            layer->place(rect);
    }

    LayerNode* white;
    LayerNode* dark;
    LayerNode* code;
    LayerNode* motes; // stars, glow and particles, while the reveal plays
    LayerNode* ring;
    const int generation;
    const qreal scale;
    QRectF rect;

private:
    LayerNode* add(QQuickWindow& window, const QImage& image, double opacity) {
        auto* layer = new LayerNode(window, image, rect, opacity);
        appendChildNode(layer);
        return layer;
    }
};

} // namespace

PairingArtworkItem::PairingArtworkItem(QQuickItem* parent)
    : QQuickItem(parent) {
    setFlag(ItemHasContents, true);
    setImplicitSize(PairingArtwork::side, PairingArtwork::side);
    connect(&frames_, &QTimer::timeout, this, &PairingArtworkItem::nextFrame);
}

PairingArtworkItem::~PairingArtworkItem() = default;

void PairingArtworkItem::setCode(const QString& code) {
    if (code == code_ && view_) return;
    code_ = code;
    // A new code is a new view: it plays the reveal from its own start.
    if (code_.isEmpty())
        view_.reset();
    else
        view_.emplace(code_.toStdString(), reduceMotion_);
    ++generation_;
    Q_EMIT codeChanged();
    update();
    pace();
}

void PairingArtworkItem::setReduceMotion(bool on) {
    if (on == reduceMotion_) return;
    reduceMotion_ = on;
    if (view_) view_->setReduceMotion(on);
    Q_EMIT reduceMotionChanged();
    update();
    pace();
}

int PairingArtworkItem::wantedInterval() const {
    if (!view_ || !view_->animates() || !isVisible() || !window_) return 0;
    const auto visibility = window_->visibility();
    if (visibility == QWindow::Hidden || visibility == QWindow::Minimized) return 0;
    const bool revealing = view_->elapsed(MagicPairingView::Clock::now()) < PairingChoreography::settledAt;
    double rate = settledFramesPerSecond;
    if (revealing) {
        // No more frames than the display shows.
        const QScreen* screen = window_->screen();
        rate = screen && screen->refreshRate() > 1 ? screen->refreshRate() : 60;
    }
    if (rasterisedOnCpu_) {
        const qreal ratio = window_->effectiveDevicePixelRatio();
        const double pixels = double(window_->width()) * window_->height() * ratio * ratio;
        const double budget = revealing ? cpuRevealPixelsPerSecond : cpuSettledPixelsPerSecond;
        if (pixels > 0) rate = std::min(rate, std::max(cpuFloorFramesPerSecond, budget / pixels));
    }
    return std::max(1, int(std::ceil(1000 / rate)));
}

void PairingArtworkItem::pace() {
    // An item made with its parent already in a window learns of it here (its constructor saw no change).
    if (window() != window_) followWindow(window());
    const int interval = wantedInterval();
    if (interval == 0) {
        frames_.stop();
        return;
    }
    if (frames_.isActive() && frames_.interval() == interval) return;
    frames_.setTimerType(interval < 50 ? Qt::PreciseTimer : Qt::CoarseTimer);
    frames_.start(interval);
}

void PairingArtworkItem::nextFrame() {
    update();
    pace(); // the reveal's pace gives way to the settled one
}

void PairingArtworkItem::followWindow(QQuickWindow* window) {
    if (window_) disconnect(window_, nullptr, this, nullptr);
    window_ = window;
    if (window_)
        connect(window_, &QWindow::visibilityChanged, this, [this] {
            update();
            pace();
        });
}

void PairingArtworkItem::itemChange(ItemChange change, const ItemChangeData& data) {
    QQuickItem::itemChange(change, data);
    if (change == ItemSceneChange) followWindow(data.window);
    if (change == ItemSceneChange || change == ItemVisibleHasChanged) {
        update();
        pace();
    }
}

void PairingArtworkItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) update();
}

QSGNode* PairingArtworkItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* card = static_cast<CardNode*>(old);
    QQuickWindow* const window = this->window();
    if (!window || !hasImage() || width() <= 0 || height() <= 0) {
        delete card;
        return nullptr;
    }
    if (!rasteriserKnown_) {
        rasterisedOnCpu_ = sceneRasterisedOnCpu(*window);
        rasteriserKnown_ = true;
    }
    // Device pixels per point of the 220-point card.
    const qreal scale =
        window->effectiveDevicePixelRatio() * std::max(width(), height()) / PairingArtwork::side;
    if (!card || card->generation != generation_ || card->scale != scale) {
        // A new view or scale: a whole new card, its kept layers made once here.
        delete card;
        card = new CardNode(*window, *view_, scale, boundingRect(), generation_);
        ring_ = QImage(); // its pixels belong to the old ring
    } else if (card->rect != boundingRect()) {
        card->place(boundingRect());
    }

    const auto stage = view_->stage(MagicPairingView::Clock::now());
    if (!stage) {
        // The plain card: no animation, no ring.
        card->code->fade(1);
        return card;
    }
    stage->fill(frame_, {PairingArtwork::side, PairingArtwork::side});
    shownElapsed_ = frame_.elapsed;
    card->dark->fade(frame_.backdrop);
    card->code->fade(frame_.qrOpacity);

    // What moves is drawn anew each frame, and only while there is any.
    if (!frame_.stars.empty() || frame_.glow || !frame_.particles.empty()) {
        const int side = int(std::ceil(PairingArtwork::side * scale));
        if (motes_.size() != QSize(side, side))
            motes_ = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
        motes_.setDevicePixelRatio(scale);
        motes_.fill(Qt::transparent);
        painter_.paintMotes(motes_, frame_);
        card->motes->show(*window, motes_);
        card->motes->fade(1);
    } else {
        card->motes->clear(*window);
    }

    if (frame_.ringOpacity > 0) {
        painter_.ring(scale).shade(ring_, frame_.ringAngle, frame_.ringOpacity);
        card->ring->show(*window, ring_);
        card->ring->fade(1);
    } else {
        card->ring->clear(*window);
    }
    return card;
}

} // namespace velto
