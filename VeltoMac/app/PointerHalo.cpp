#include "VeltoMac/app/PointerHalo.h"

#include <QGuiApplication>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QSurfaceFormat>
#include <X11/Xlib.h>
#include <cmath>
#include <string>

namespace velto {

namespace {

// Whether an X11 compositing manager runs, so that a translucent window really is see-through.
bool compositing() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (!display) return false;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    return XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
}

} // namespace

// A translucent grey disc with a white rim.
class PointerHalo::Ring final : public QRasterWindow {
public:
    Ring() {
        setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                 Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput |
                 Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
        QSurfaceFormat format = this->format();
        format.setAlphaBufferSize(8);
        setFormat(format);
        resize(side, side);
        // Without a compositor a transparent pixel shows black: cut the window to the circle instead.
        if (!compositing()) setMask(QRegion(0, 0, side, side, QRegion::Ellipse));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(QRect(QPoint(0, 0), size()), Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal rim = 1.5;
        const QRectF circle = QRectF(0, 0, side, side).adjusted(rim / 2, rim / 2, -rim / 2, -rim / 2);
        p.setBrush(QColor::fromRgbF(0.56, 0.56, 0.58, 0.35));
        p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.6), rim));
        p.drawEllipse(circle);
    }
};

PointerHalo::PointerHalo()
    : panel_(std::make_unique<Ring>()) {
    link_.setTimerType(Qt::PreciseTimer);
    connect(&link_, &QTimer::timeout, this, &PointerHalo::tick);
}

PointerHalo::~PointerHalo() = default;

QWindow& PointerHalo::panel() {
    return *panel_;
}

void PointerHalo::attach(Snapshot snapshot) {
    snapshot_ = std::move(snapshot);
    link_.stop();
    tick();
}

void PointerHalo::detach() {
    link_.stop();
    snapshot_ = nullptr;
    panel_->hide();
}

void PointerHalo::wake() {
    if (!link_.isActive()) tick();
}

void PointerHalo::tick() {
    const auto aim = snapshot_ ? snapshot_() : std::nullopt;
    if (!aim) {
        link_.stop();
        if (panel_->isVisible()) panel_->hide();
        return;
    }
    const auto screens = QGuiApplication::screens();
    if (screens.isEmpty()) return;
    // The aim is in the desktop's own pixels, origin top-left as on X11 (no flip); the window is placed in
    // Qt's device-independent units.
    const qreal ratio = screens.front()->devicePixelRatio();
    const QPoint origin(int(std::lround(aim->point.x / ratio)) - side / 2,
                        int(std::lround(aim->point.y / ratio)) - side / 2);
    if (panel_->position() != origin) panel_->setPosition(origin);
    if (!panel_->isVisible()) panel_->show();
    if (!link_.isActive()) {
        // One tick per refresh of the first screen.
        const qreal rate = screens.front()->refreshRate();
        link_.start(std::max(1, int(std::lround(1000.0 / (rate > 1 ? rate : 60.0)))));
    }
}

} // namespace velto
