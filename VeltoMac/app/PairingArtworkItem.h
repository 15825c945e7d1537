#pragma once

// The pairing code's animated artwork as a Qt Quick item. The view value is made when the code is set; the
// card is kept as scene-graph layers: the plates and the code as textures made once, the stars, glow and
// particles drawn anew only while the reveal plays, and the ring recoloured in place. Frames are asked for
// no faster than the display refreshes while the reveal plays, then at a slow pace that the turning ring
// needs, and not at all while the card is off screen or under reduce motion.

// moc cannot parse the C++20 library headers these reach; it needs none of them.
#ifndef Q_MOC_RUN
#include "VeltoMac/artwork/MagicPairingPainter.h"
#include "VeltoMacUI/MagicPairingView.h"
#endif

#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QTimer>
#include <atomic>
#include <optional>

namespace velto {

class PairingArtworkItem : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
    // True when the code gave an artwork or at least the plain code image.
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY codeChanged)

public:
    // Once settled only the ring moves, a few degrees a frame at this pace: smoother is not visible on a
    // soft gradient, and every frame redraws the whole window.
    static constexpr int settledFramesPerSecond = 10;
    // Where the scene is rasterised on the CPU (Mesa's llvmpipe, Qt's software renderer), every frame costs
    // in proportion to the whole window, whatever the card changes: there the card's frames are also kept
    // within these pixels a second (about half a core while the reveal plays, a tenth once settled), and no
    // fewer than the floor.
    static constexpr double cpuRevealPixelsPerSecond = 10e6;
    static constexpr double cpuSettledPixelsPerSecond = 3.5e6;
    static constexpr double cpuFloorFramesPerSecond = 4;

    explicit PairingArtworkItem(QQuickItem* parent = nullptr);
    ~PairingArtworkItem() override;

    QString code() const { return code_; }
    void setCode(const QString& code);
    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool on);
    bool hasImage() const { return view_ && (view_->artwork() || view_->still()); }
    const std::optional<MagicPairingView>& view() const { return view_; }

    // Milliseconds between the frames the card asks for now; 0 when it asks for none.
    int frameInterval() const { return frames_.isActive() ? frames_.interval() : 0; }
    // The choreography time of the frame last put on screen.
    double shownElapsed() const { return shownElapsed_; }
    // Whether the window's scene is rasterised on the CPU; known from the first frame on.
    bool rasterisedOnCpu() const { return rasterisedOnCpu_; }

Q_SIGNALS:
    void codeChanged();
    void reduceMotionChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
    void itemChange(ItemChange change, const ItemChangeData& data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void followWindow(QQuickWindow* window);
    // The pace the card needs on screen now: 0 for none.
    int wantedInterval() const;
    // Starts, retimes or stops the frames to match what is on screen.
    void pace();
    void nextFrame();

    QString code_;
    bool reduceMotion_ = false;
    std::optional<MagicPairingView> view_;
    // Grows with each new view, so that the scene graph knows to remake its layers.
    int generation_ = 0;
    QTimer frames_;
    QPointer<QQuickWindow> window_;

    // Touched only while the scene graph synchronises with the item (the GUI thread waits meanwhile).
    MagicPairingPainter painter_;
    MagicPairingFrame frame_;
    QImage motes_;
    QImage ring_;
    double shownElapsed_ = 0;
    std::atomic<bool> rasteriserKnown_{false};
    std::atomic<bool> rasterisedOnCpu_{false};
};

} // namespace velto
