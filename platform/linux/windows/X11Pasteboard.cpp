/*
 * Reads the CLIPBOARD text and counts changes of its owner over two separate X connections. On the
 * reader's, text() asks the owner to convert the selection, waits on a window of its own and takes
 * the text from a property there, whole or in pieces, holding mutex_ throughout. The watcher's
 * connection serves the thread in watch(), which raises the atomic count. readText() queues
 * handlers under readsMutex_ for a read thread, which calls text() and answers them with that lock
 * released.
 */
#include "platform/linux/windows/X11Pasteboard.h"

#include "platform/linux/windows/X11Properties.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace velto {

namespace {

constexpr const char* kProperty = "VELTO_CLIPBOARD";

} // namespace

X11Pasteboard::X11Pasteboard(Options options)
    : options_(std::move(options)) {
    reader_ = x11::openDisplay(options_.displayName);
    if (!reader_) return;
    // Xlib keeps one error handler for the whole process, so this covers its other connections
    // too.
    XSetErrorHandler(x11::ignoreErrors);
    window_ = XCreateSimpleWindow(reader_, DefaultRootWindow(reader_), 0, 0, 1, 1, 0, 0, 0);
    // The pieces of a large text are announced only as property changes, so these must be selected
    // before a transfer starts.
    XSelectInput(reader_, window_, PropertyChangeMask);
    XFlush(reader_);

    watcher_ = x11::openDisplay(options_.displayName);
    int errorBase = 0;
    // Without XFixes no thread starts and the count stays at 0, while reading still works.
    if (!watcher_ || !XFixesQueryExtension(watcher_, &fixesEventBase_, &errorBase)) return;
    XFixesSelectSelectionInput(watcher_, DefaultRootWindow(watcher_),
                               XInternAtom(watcher_, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XFlush(watcher_);
    // The watching thread polls without a time-out; a write to this descriptor is what ends its
    // wait.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ >= 0) thread_ = std::thread([this] { watch(); });
}

X11Pasteboard::~X11Pasteboard() {
    std::vector<TextHandler> unanswered;
    {
        std::lock_guard lock(readsMutex_);
        // Set under the lock, so the read thread cannot find it false and then miss the
        // notification.
        stopping_ = true;
    }
    readsWake_.notify_all();
    // Waits for a read under way, which still uses reader_ and answers the handlers it took.
    if (readThread_.joinable()) readThread_.join();
    unanswered.swap(reads_);
    for (auto& done : unanswered)
        done(std::nullopt);
    if (thread_.joinable()) {
        // An eventfd takes writes of eight bytes, hence the 64-bit type.
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (watcher_) XCloseDisplay(watcher_);
    if (reader_) XCloseDisplay(reader_);
}

void X11Pasteboard::watch() {
    pollfd fds[2] = {{ConnectionNumber(watcher_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        // Events Xlib has already read off the socket would not wake poll(), so its queue is
        // emptied first.
        while (XPending(watcher_) > 0) {
            XEvent event;
            XNextEvent(watcher_, &event);
            if (event.type == fixesEventBase_ + XFixesSelectionNotify) changes_.fetch_add(1);
        }
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLHUP | POLLERR)) return;
    }
}

// The first request starts the read thread. Handlers run there, or in the destructor if still
// queued at shutdown; without a display or once stopping, they are answered before this returns.
void X11Pasteboard::readText(TextHandler done) {
    if (!reader_) return done(std::nullopt);
    {
        std::lock_guard lock(readsMutex_);
        if (stopping_) return done(std::nullopt);
        reads_.push_back(std::move(done));
        if (!readThread_.joinable()) readThread_ = std::thread([this] { serveReads(); });
    }
    readsWake_.notify_all();
}

void X11Pasteboard::serveReads() {
    std::unique_lock lock(readsMutex_);
    for (;;) {
        readsWake_.wait(lock, [&] { return stopping_ || !reads_.empty(); });
        if (stopping_) return;
        std::vector<TextHandler> waiting;
        // One read answers the whole batch. Requests arriving while it runs gather in the emptied
        // queue and share the next read.
        waiting.swap(reads_);
        lock.unlock();
        const auto answer = text();
        for (auto& done : waiting)
            done(answer);
        lock.lock();
    }
}

bool X11Pasteboard::awaitEvent(int type, void* out, std::chrono::steady_clock::time_point deadline) {
    auto& event = *static_cast<XEvent*>(out);
    for (;;) {
        while (XPending(reader_) > 0) {
            // Events that do not match are dropped for good, so a caller can wait for only one
            // type at a time.
            XNextEvent(reader_, &event);
            if (event.type == type && event.xany.window == window_) {
                // Only new values of our own property count while a transfer runs.
                if (type != PropertyNotify || event.xproperty.state == PropertyNewValue) return true;
            }
        }
        // Rounded up, so 0.4 ms left becomes a wait of 1 ms rather than 0, which would give up
        // early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd fd{ConnectionNumber(reader_), POLLIN, 0};
        ::poll(&fd, 1, int(left));
    }
}

std::optional<std::string> X11Pasteboard::text() {
    std::lock_guard lock(mutex_);
    if (!reader_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
    const Atom clipboard = XInternAtom(reader_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(reader_, "UTF8_STRING", False);
    const Atom property = XInternAtom(reader_, kProperty, False);
    if (XGetSelectionOwner(reader_, clipboard) == None) return std::nullopt;
    // Clears what an earlier, abandoned transfer may have left, so it cannot pass for this answer.
    XDeleteProperty(reader_, window_, property);
    XConvertSelection(reader_, clipboard, utf8, property, window_, CurrentTime);
    XFlush(reader_);

    XEvent event;
    // A property of None is the owner's refusal to convert to UTF-8.
    if (!awaitEvent(SelectionNotify, &event, deadline) || event.xselection.property == None)
        return std::nullopt;

    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 4-byte units: 0x1000000 of them are 64 MiB. True deletes the property once
    // it is read to its end.
    if (XGetWindowProperty(reader_, window_, property, 0, 0x1000000, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success)
        return std::nullopt;
    std::optional<std::string> out;
    // INCR announces a text in pieces, and deleting that marker asks for the first. The wait for
    // SelectionNotify has already dropped the marker's own notification.
    if (type == XInternAtom(reader_, "INCR", False)) {
        if (data) XFree(data);
        XFlush(reader_);
        return readIncrementally(property, deadline);
    }
    if (type == utf8 && format == 8 && data) out = std::string(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return out;
}

// A large text comes in pieces: each new value of the property is the next piece, an empty one the end.
std::optional<std::string> X11Pasteboard::readIncrementally(unsigned long property,
                                                            std::chrono::steady_clock::time_point deadline) {
    const Atom utf8 = XInternAtom(reader_, "UTF8_STRING", False);
    std::string out;
    for (;;) {
        XEvent event;
        // The deadline is the one text() set at its start and covers all pieces together: if the
        // answer took 100 ms of 500, 400 remain for the rest.
        if (!awaitEvent(PropertyNotify, &event, deadline)) return std::nullopt;
        if (event.xproperty.atom != property) continue;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Deleting the piece as it is read tells the owner to send the next.
        if (XGetWindowProperty(reader_, window_, property, 0, 0x1000000, True, AnyPropertyType, &type,
                               &format, &count, &after, &data) != Success)
            return std::nullopt;
        XFlush(reader_);
        const bool piece = type == utf8 && format == 8;
        if (piece && data) out.append(reinterpret_cast<const char*>(data), count);
        if (data) XFree(data);
        // A piece of another type or format voids the whole text rather than leaving a gap in it.
        if (!piece) return std::nullopt;
        if (count == 0) return out;
    }
}

} // namespace velto
