#pragma once

// The pairing code's animated artwork as a Qt Quick item: the view value is made when the code is set, and
// each frame is drawn with MagicPairingPainter at the time it is shown. Frames keep coming while the view
// animates (the ring turns after the reveal), and stop under reduce motion.

// moc cannot parse the C++20 library headers these reach; it needs none of them.
#ifndef Q_MOC_RUN
#include "VeltoMac/artwork/MagicPairingPainter.h"
#include "VeltoMacUI/MagicPairingView.h"
#endif

#include <QQuickPaintedItem>
#include <QString>
#include <optional>

namespace velto {

class PairingArtworkItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
    // True when the code gave an artwork or at least the plain code image.
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY codeChanged)

public:
    explicit PairingArtworkItem(QQuickItem* parent = nullptr);

    QString code() const { return code_; }
    void setCode(const QString& code);
    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool on);
    bool hasImage() const { return view_ && (view_->artwork() || view_->still()); }
    const std::optional<MagicPairingView>& view() const { return view_; }

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void codeChanged();
    void reduceMotionChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData& data) override;

private:
    void nextFrame();

    QString code_;
    bool reduceMotion_ = false;
    std::optional<MagicPairingView> view_;
    MagicPairingPainter painter_;
    QMetaObject::Connection frames_;
};

} // namespace velto
