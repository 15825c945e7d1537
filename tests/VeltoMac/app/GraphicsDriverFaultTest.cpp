// What the fault handler asks of a fault, asked of real ones: a write to an unmapped address on the GUI
// thread, on a thread named as Qt Quick's render thread and on another thread (each met by the thread, with
// si_code > 0), and one sent with tgkill. And where the GL driver's code lies, as /proc/self/maps names its
// files.

#include "VeltoMac/app/GraphicsDriverFault.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <optional>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace velto {
namespace {

struct Seen {
    bool met = false;
    bool drawing = false;
    bool inDriver = false;
};

pid_t guiThread = 0;
Seen seen;
thread_local sigjmp_buf back;

void onFault(int, siginfo_t* info, void* context) {
    seen = {graphicsfault::metByTheThread(info), graphicsfault::onDrawingThread(guiThread),
            graphicsfault::inGraphicsDriver(graphicsfault::faultingInstruction(context))};
    siglongjmp(back, 1);
}

// A SIGSEGV on the calling thread, named `name` where given: met by writing where nothing is mapped, or sent.
void fault(const char* name, bool sent) {
    if (name) ::pthread_setname_np(::pthread_self(), name);
    if (sigsetjmp(back, 1) != 0) return;
    if (sent) {
        ::syscall(SYS_tgkill, ::getpid(), ::gettid(), SIGSEGV);
    } else {
        // Not null, which the sanitizer would report before the fault.
        *reinterpret_cast<volatile int*>(std::uintptr_t(8)) = 1;
    }
}

TEST(GraphicsDriverFaultTest, ARealFaultIsTheThreadsAndTheDrawingThreadsAreKnown) {
    struct Case {
        const char* name;
        // The thread's name; none: the GUI thread itself.
        const char* thread;
        bool sent;
        bool drawing;
    };
    const Case cases[] = {
        {"the GUI thread", nullptr, false, true},
        {"Qt Quick's render thread", "QSGRenderThread", false, true},
        {"another thread", "velto-reader", false, false},
        {"sent to the render thread", "QSGRenderThread", true, true},
    };
    struct sigaction action {
    }, previous{};
    action.sa_sigaction = onFault;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    ASSERT_EQ(::sigaction(SIGSEGV, &action, &previous), 0);
    guiThread = ::gettid();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen = {};
        if (c.thread)
            std::thread([&] { fault(c.thread, c.sent); }).join();
        else
            fault(nullptr, c.sent);
        EXPECT_EQ(seen.met, !c.sent);
        EXPECT_EQ(seen.drawing, c.drawing);
        // The fault lies in this program's code, not the driver's.
        EXPECT_FALSE(seen.inDriver);
    }
    ::sigaction(SIGSEGV, &previous, nullptr);
}

TEST(GraphicsDriverFaultTest, TheDriversCodeIsFoundInTheProcesssMaps) {
    void* library = nullptr;
    for (const char* name : {"libGLX_mesa.so.0", "libGLX.so.0", "libGL.so.1"})
        if (!library) library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!library) GTEST_SKIP() << "no GL library installed";
    void* entry = ::dlsym(library, "glXGetProcAddressARB");
    if (!entry) entry = ::dlsym(library, "__glx_Main");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(graphicsfault::inGraphicsDriver(reinterpret_cast<std::uintptr_t>(entry)));
    // Code elsewhere: this program's, the C library's; and nothing.
    EXPECT_FALSE(graphicsfault::inGraphicsDriver(reinterpret_cast<std::uintptr_t>(&fault)));
    EXPECT_FALSE(
        graphicsfault::inGraphicsDriver(reinterpret_cast<std::uintptr_t>(::dlsym(RTLD_DEFAULT, "write"))));
    EXPECT_FALSE(graphicsfault::inGraphicsDriver(0));
    ::dlclose(library);
}

} // namespace
} // namespace velto
