#include "VeltoMac/app/PairingArtworkItem.h"

#include <QQuickWindow>

namespace velto {

PairingArtworkItem::PairingArtworkItem(QQuickItem* parent)
    : QQuickPaintedItem(parent) {
    setImplicitSize(220, 220);
    setAntialiasing(true);
}

void PairingArtworkItem::setCode(const QString& code) {
    if (code == code_ && view_) return;
    code_ = code;
    // A new code is a new view: it plays the reveal from its own start.
    if (code_.isEmpty())
        view_.reset();
    else
        view_.emplace(code_.toStdString(), reduceMotion_);
    Q_EMIT codeChanged();
    update();
}

void PairingArtworkItem::setReduceMotion(bool on) {
    if (on == reduceMotion_) return;
    reduceMotion_ = on;
    if (view_) view_->setReduceMotion(on);
    Q_EMIT reduceMotionChanged();
    update();
}

void PairingArtworkItem::paint(QPainter* painter) {
    if (!view_) return;
    painter->save();
    painter->scale(width() / 220.0, height() / 220.0);
    painter_.paint(*painter, *view_, MagicPairingView::Clock::now());
    painter->restore();
}

void PairingArtworkItem::nextFrame() {
    if (view_ && view_->animates() && isVisible()) update();
}

void PairingArtworkItem::itemChange(ItemChange change, const ItemChangeData& data) {
    QQuickPaintedItem::itemChange(change, data);
    if (change == ItemSceneChange) {
        QObject::disconnect(frames_);
        // Each frame the window animates asks for the next drawing, so frames follow the display's refresh
        // on the GUI thread.
        if (data.window)
            frames_ =
                connect(data.window, &QQuickWindow::afterAnimating, this, &PairingArtworkItem::nextFrame);
    }
    if (change == ItemVisibleHasChanged && data.boolValue) update();
}

} // namespace velto
