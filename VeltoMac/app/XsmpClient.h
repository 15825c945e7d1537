#pragma once

// Velto as an XSMP client of the desktop's session manager (gnome-session, ksmserver, xsm), through libSM and
// libICE directly, on a thread of its own: so that every SaveYourself is answered at once, whatever the GUI
// thread is doing (making the application object, waiting for another copy, making the hub), and in the order
// the protocol allows; so that Velto registers with the id the session gave it; and so that no library ends
// the process. libICE's and libSM's error handlers are Velto's: the manager's connection closing, after its
// Die or without one, is heard here like any other word of the manager's.
//
// A manager that goes without a Die while no logout is under way (killed, crashed, or one that shut down
// before it counted Velto) leaves Velto running without one: the display and the session bus are still there,
// and were the session ending they go too, which is the session's end in its own right. One that goes while a
// logout is under way (its SaveYourself said the session shuts down) has ended the session.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velto {

class XsmpClient {
public:
    struct Callbacks {
        // The session is ending, as the manager said; once. On the client's thread.
        std::function<void(const std::string& why)> ended;
        // A line worth the log (the manager went, a protocol error). On the client's thread.
        std::function<void(const std::string& line)> said;
    };

    // Joins the session at `address` (SESSION_MANAGER's value) as `previousId` (the startup id the session
    // handed to the program it started, empty for none), from a thread of its own, which this object owns and
    // joins. Made before Qt's application object, once Qt's own session client is kept from registering.
    XsmpClient(std::string address, std::string previousId, Callbacks callbacks);
    // Leaves the session (a client that goes says so) and joins the thread.
    ~XsmpClient();
    XsmpClient(const XsmpClient&) = delete;
    XsmpClient& operator=(const XsmpClient&) = delete;

    // Whether Velto is a registered client of the manager, waiting at most `timeout` for the registration to
    // be answered either way.
    bool joined(std::chrono::milliseconds timeout);
    // The id the manager registered Velto under; empty until then.
    std::string clientId() const;

    // Has what the manager said and the thread has not read yet read now, waiting a moment at most: a display
    // that goes right after the manager's Die is then the session's end it announced. From any thread.
    void hearWhatWaits();

private:
    enum class Joining { pending, joined, refused };
    void run(const std::string& address, const std::string& previousId);
    void serve(void* connection);
    void answerSaveYourself(void* connection, bool shutdown);
    void end(const std::string& why);
    void wake(char why);

    Callbacks callbacks_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    // The ICE connection's descriptor once open, so that the owner can end a registration that is not
    // answered (the read under SmcOpenConnection then fails).
    std::atomic<int> socket_{-1};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Joining joining_ = Joining::pending;
    std::string clientId_;
    // Rounds of hearWhatWaits the thread has answered.
    unsigned heard_ = 0;
    // Set on the thread only.
    bool shutdownUnderway_ = false;
    bool told_ = false;
    bool broken_ = false;
    std::thread thread_;

    friend struct XsmpHandlers;
};

} // namespace velto
