#pragma once

// Velto as a client of the desktop's session manager, so that a logout is a quit the session asks for while
// the display is still there. On X11 and Xwayland through Qt's XSMP client (SESSION_MANAGER, which
// gnome-session, ksmserver and xsm set): the manager's Die reaches the application as a Quit event that Velto
// did not send. Without an XSMP connection (Qt on Wayland, say), through gnome-session's own client interface
// where it is on the session bus. Velto has its own autostart entry: it asks not to be restarted.

#include <QObject>
#include <functional>
#include <string>

class QSessionManager;

namespace velto {

class SessionClient : public QObject {
    Q_OBJECT

public:
    // `ended` runs on the GUI thread, told in a few words what the session manager said, once the session is
    // ending; once. Made on the GUI thread once the application object exists, which it watches.
    explicit SessionClient(std::function<void(const std::string& why)> ended);
    ~SessionClient() override;
    SessionClient(const SessionClient&) = delete;
    SessionClient& operator=(const SessionClient&) = delete;

    // Quits Qt's event loop for Velto's own reasons: every quit of Velto's goes through here, so that a Quit
    // event that did not is the session manager's. On the GUI thread.
    static void quitEventLoop();

    // Hears what the session manager said that Qt's XSMP connection has not read yet: a display that goes
    // right after the manager's Die is then the session's end it is. On the GUI thread, as the display goes.
    void hearWhatWaits();

    // libICE's word that `connection` opened or closed (it is an IceConn).
    void noteIceConnection(void* connection, bool opening);

    // The client's path at gnome-session, once registered there.
    const QString& gnomeClient() const { return gnomeClient_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private Q_SLOTS:
    void queryEndSession(uint flags);
    void endSession(uint flags);
    void cancelEndSession();
    void stop();

private:
    void asksNoRestart(QSessionManager& manager);
    void registerWithGnome();
    void answerGnome();
    void end(const std::string& why);

    std::function<void(const std::string&)> ended_;
    // Qt's connection to the XSMP session manager, as libICE tells it; none without one.
    void* ice_ = nullptr;
    QString gnomeClient_;
    bool told_ = false;
};

} // namespace velto
