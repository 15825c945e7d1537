#pragma once

// The tray application's process: command line, Qt application object, main executor, network threads,
// and the shutdown in order.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace velto {

namespace asio = boost::asio;

class QtMainContext;
class VeltoMacApp;

int runApplication(int argc, char** argv);

// The network context and the threads that serve every socket, timer and D-Bus object on it.
class NetworkThreads {
public:
    explicit NetworkThreads(int count);
    // stop(), when it has not run yet.
    ~NetworkThreads();
    NetworkThreads(const NetworkThreads&) = delete;
    NetworkThreads& operator=(const NetworkThreads&) = delete;

    asio::io_context::executor_type executor() { return context_->get_executor(); }
    // Stops the context, joins the threads and destroys the context, with whatever still waits on it.
    void stop();

private:
    std::unique_ptr<asio::io_context> context_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// Ends the application once its event loop has returned, in order: the hub's tasks end on the main executor
// while the network threads still serve the sockets they were closing, then the application's objects go,
// then the network threads stop and their context is destroyed, and last the main executor closes. In the
// program, once the display has gone this does not return: the windows are left as they are, and the process
// ends as soon as the hub has stopped and what must outlive it is saved. `hubStopped` runs once the hub's
// tasks have ended, while its log still takes lines.
void endApplication(QtMainContext& main, std::unique_ptr<VeltoMacApp> app, NetworkThreads& network,
                    const std::function<void()>& hubStopped = {});

} // namespace velto
