#include "VeltoMac/app/QtMainContext.h"

#include "VeltoCore/base/HandOver.h"
#include "VeltoCore/base/VeltoLog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <exception>
#include <string>
#include <thread>

namespace velto {

namespace {

const Logger kExecutorLog{kMacSubsystem, "app"};

QEvent::Type workEventType() {
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

QEvent::Type wakeEventType() {
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

// Qt's queue of posted events is guarded by locks ThreadSanitizer does not see; the receiver takes each event
// over before it reads it.
void postTo(QObject* receiver, QEvent* event) {
    markHandedOver(event);
    QCoreApplication::postEvent(receiver, event);
}

} // namespace

// One queued function. It counts as outstanding work from posting until it is destroyed, whether it ran or
// was dropped (Qt deletes pending events of a receiver that goes away).
class QtMainContext::WorkEvent final : public QEvent {
public:
    WorkEvent(QtMainContext& context, std::unique_ptr<Work> work)
        : QEvent(workEventType())
        , context_(context)
        , work_(std::move(work)) {
        context_.workStarted();
    }
    ~WorkEvent() override {
        // Also when Qt deletes it unrun.
        markTakenOver(this);
        work_.reset();
        context_.workFinished();
    }
    void run() {
        if (!context_.isClosed()) context_.runGuarded(*work_);
    }

private:
    QtMainContext& context_;
    std::unique_ptr<Work> work_;
};

class QtMainContext::Receiver final : public QObject {
public:
    explicit Receiver(QtMainContext& context)
        : context_(context) {}

    bool event(QEvent* e) override {
        markTakenOver(e);
        if (e->type() == workEventType()) {
            static_cast<WorkEvent*>(e)->run();
            return true;
        }
        if (e->type() == wakeEventType()) {
            context_.wakeDrain();
            return true;
        }
        return QObject::event(e);
    }

private:
    QtMainContext& context_;
};

QtMainContext::QtMainContext()
    : receiver_(std::make_unique<Receiver>(*this)) {}

QtMainContext::~QtMainContext() {
    close();
    // Events another thread managed to post after the close are deleted with the receiver, while the rest of
    // the context still stands.
    receiver_.reset();
}

bool QtMainContext::runningInThisThread() const noexcept {
    return QThread::currentThread() == receiver_->thread();
}

void QtMainContext::post(std::unique_ptr<Work> work) {
    if (isClosed()) return; // destroyed here, never run
    postTo(receiver_.get(), new WorkEvent(*this, std::move(work)));
}

void QtMainContext::runGuarded(Work& work) noexcept {
    // An exception must not cross Qt's event loop; Asio's own tasks catch theirs before this.
    try {
        work.run();
    } catch (const std::exception& e) {
        kExecutorLog(std::string("main executor: work failed - ") + e.what());
    } catch (...) {
        kExecutorLog("main executor: work failed with an unknown exception");
    }
}

void QtMainContext::workFinished() noexcept {
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (runningInThisThread()) {
        wakeDrain();
    } else if (!isClosed()) {
        postTo(receiver_.get(), new QEvent(wakeEventType()));
    }
}

void QtMainContext::wakeDrain() {
    if (drainLoop_ && outstandingWork() == 0) drainLoop_->quit();
}

bool QtMainContext::drain(std::chrono::milliseconds limit) {
    if (outstandingWork() == 0) return true;
    if (isClosed()) return false;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(limit);
    QEventLoop* const outer = drainLoop_;
    drainLoop_ = &loop;
    loop.exec();
    drainLoop_ = outer;
    return outstandingWork() == 0;
}

bool QtMainContext::drainOwnWork(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (outstandingWork() > 0 && !isClosed()) {
        QCoreApplication::sendPostedEvents(receiver_.get(), workEventType());
        if (outstandingWork() == 0) break;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Work from other threads (sockets, timers) arrives as posted events.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return outstandingWork() == 0;
}

void QtMainContext::close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // Queued work is deleted unrun; its handlers are destroyed here, on the GUI thread.
    QCoreApplication::removePostedEvents(receiver_.get(), workEventType());
    QCoreApplication::removePostedEvents(receiver_.get(), wakeEventType());
    // Timers and other services stop now, while the objects their handlers refer to still exist.
    shutdown();
    destroy();
}

} // namespace velto
