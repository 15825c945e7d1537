#pragma once

// Velto as a client of the desktop's session manager, so that a logout is a quit the session asks for while
// the display is still there. Through XSMP where the session names a manager (SESSION_MANAGER, which
// gnome-session, ksmserver and xsm set; XsmpClient). Without an XSMP connection, through gnome-session's own
// client interface where it is on the session bus. Velto has its own autostart entry: it asks not to be
// restarted.

#include <QObject>
#include <functional>
#include <string>

namespace velto {

class XsmpClient;

class SessionClient : public QObject {
    Q_OBJECT

public:
    // `ended` runs told in a few words what the session manager said, once the session is ending; once, on
    // the GUI thread here (XsmpClient tells it on its own). `xsmp` is the XSMP connection, none without one;
    // where it did not join, Velto registers with gnome-session on the bus as `startupId` (the id the session
    // handed to the program it started). Made on the GUI thread once the application object exists.
    SessionClient(std::function<void(const std::string& why)> ended, XsmpClient* xsmp, std::string startupId);
    ~SessionClient() override;
    SessionClient(const SessionClient&) = delete;
    SessionClient& operator=(const SessionClient&) = delete;

    // Quits Qt's event loop for Velto's own reasons. On the GUI thread.
    static void quitEventLoop();

    // Hears what the session manager said that has not been read yet: a display that goes right after the
    // manager's Die is then the session's end it is. On the GUI thread, as the display goes.
    void hearWhatWaits();

    // The client's path at gnome-session, once registered there.
    const QString& gnomeClient() const { return gnomeClient_; }

private Q_SLOTS:
    void queryEndSession(uint flags);
    void endSession(uint flags);
    void cancelEndSession();
    void stop();

private:
    void registerWithGnome();
    void answerGnome();
    void end(const std::string& why);

    std::function<void(const std::string&)> ended_;
    XsmpClient* xsmp_;
    std::string startupId_;
    QString gnomeClient_;
    bool told_ = false;
};

} // namespace velto
