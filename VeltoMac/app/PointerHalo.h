#pragma once

// A 28-point ring above every window where the phone's last absolute aim put the pointer. It follows that
// point on every refresh of the display and hides while there is no aim. Its per-refresh tick runs only while
// the ring shows: the application wakes it whenever the hub reports a change (several times a second during a
// session), so with no aim the program sleeps. The window never takes clicks or focus: on X11 it is
// override-redirect with an empty input shape.

// moc cannot parse the C++20 library headers these reach; it needs none of them.
#ifndef Q_MOC_RUN
#include "input/PointerPosting.h"
#endif

#include <QObject>
#include <QRasterWindow>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace velto {

class PointerHalo : public QObject {
    Q_OBJECT

public:
    using Snapshot = std::function<std::optional<PointerPosting::AimSnapshot>()>;
    static constexpr int side = 28;

    PointerHalo();
    ~PointerHalo() override;

    // Replaces the snapshot and looks at it at once.
    void attach(Snapshot snapshot);
    // Stops following; the ring hides.
    void detach();
    // The aim may have changed: looks at the snapshot unless the tick already does.
    void wake();

    // One refresh: move to the snapshot's point and keep ticking once per refresh of the first screen (no
    // screen, no tick), or hide and stop ticking without one.
    void tick();

    QWindow& panel();
    bool isTicking() const { return link_.isActive(); }

private:
    class Ring;
    std::unique_ptr<Ring> panel_;
    QTimer link_;
    Snapshot snapshot_;
};

} // namespace velto
