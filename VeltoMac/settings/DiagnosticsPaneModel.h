#pragma once

// The Diagnostics pane's readings: whether the desktop holds pressed buttons, the signal panel (taken
// afresh 30 times a second while the pane is on screen during a session), the link doctor's advice and the
// tail of the hub log. It only reads. Created with the pane and discarded with it, timer and all.

#include "VeltoMac/settings/LogLinesModel.h"
#include "VeltoMac/settings/SettingsHub.h"

#ifndef Q_MOC_RUN
#include "input/LinkSession.h"
#endif

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <memory>
#include <string>
#include <vector>

namespace velto {

class DiagnosticsPaneModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(velto::SettingsHub* hub READ hub WRITE setHub NOTIFY changed)
    // Whether the pane is on screen; the signal panel is refreshed only then (and only during a session).
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(QString holdingText READ holdingText NOTIFY changed)
    // The log's tail, a row a line, oldest first.
    Q_PROPERTY(velto::LogLinesModel* logLines READ logLines CONSTANT)
    Q_PROPERTY(bool touchDown READ touchDown NOTIFY signalChanged)
    Q_PROPERTY(bool hasPoint READ hasPoint NOTIFY signalChanged)
    Q_PROPERTY(QString pointX READ pointX NOTIFY signalChanged)
    Q_PROPERTY(QString pointY READ pointY NOTIFY signalChanged)
    Q_PROPERTY(QString adviceText READ adviceText NOTIFY signalChanged)
    // One {name, live, seen} per stream, in the reading's order; empty without a session.
    Q_PROPERTY(QVariantList streams READ streams NOTIFY signalChanged)

public:
    explicit DiagnosticsPaneModel(QObject* parent = nullptr);

    SettingsHub* hub() const { return hub_; }
    void setHub(SettingsHub* hub);
    bool active() const { return active_; }
    void setActive(bool on);
    // Whether the signal panel's timer runs.
    bool refreshing() const { return timer_.isActive(); }

    QString holdingText() const;
    LogLinesModel* logLines() { return &logLines_; }
    bool touchDown() const { return signal_.touchDown; }
    bool hasPoint() const { return signal_.hasPoint; }
    QString pointX() const { return QString::fromStdString(signal_.pointX); }
    QString pointY() const { return QString::fromStdString(signal_.pointY); }
    QString adviceText() const { return QString::fromStdString(signal_.advice); }
    QVariantList streams() const;

    // Takes the hub's signal reading now; the timer calls it every 33 ms.
    Q_INVOKABLE void refreshSignal();

Q_SIGNALS:
    void changed();
    void activeChanged();
    void signalChanged();

private:
    // What the panel draws of a reading; the ages and counts only through the dots and the name styles.
    struct Signal {
        struct Stream {
            std::string name;
            bool live = false;
            bool seen = false;
            bool operator==(const Stream&) const = default;
        };
        std::vector<Stream> streams;
        bool touchDown = false;
        bool hasPoint = false;
        std::string pointX;
        std::string pointY;
        std::string advice;
        bool operator==(const Signal&) const = default;
    };

    void refresh();
    // Runs the timer while the pane is on screen and a session is live; without one nothing arrives.
    void pace();

    QPointer<SettingsHub> hub_;
    std::unique_ptr<HubFollower> follower_;
    bool active_ = false;
    bool holding_ = false;
    LogLinesModel logLines_;
    Signal signal_;
    QTimer timer_;
};

} // namespace velto
