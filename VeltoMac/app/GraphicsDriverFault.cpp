/*
 * Tells whether a fault belongs to the GL driver, in separate answers: the address of the
 * instruction, the file mapped there, the thread it happened on, and whether the kernel raised the
 * signal. The address taken from the signal's context feeds the search through /proc/self/maps.
 * Files are read with plain open and read into buffers on the stack, without the heap or stdio, as
 * suits code run from a signal handler. What cannot be found out comes back as 0 or false.
 */
#include "VeltoMac/app/GraphicsDriverFault.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <ucontext.h>
#include <unistd.h>

namespace velto::graphicsfault {

namespace {

// The GL driver's files: Mesa's (GLX, EGL, GBM, the shared dispatch table, the DRI and Gallium drivers) and
// libglvnd's, which calls into them.
bool isDriverFile(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Prefixes let a version follow, as in "libGLX_mesa.so.0"; "libgallium" stops before ".so"
    // because its version can stand in between.
    constexpr std::string_view kPrefixes[] = {
        "libGLX_mesa.so", "libEGL_mesa.so", "libglapi.so", "libgbm.so",        "libgallium",
        "libGLX.so",      "libGL.so",       "libEGL.so",   "libGLdispatch.so", "libOpenGL.so"};
    for (const auto prefix : kPrefixes)
        if (name.starts_with(prefix)) return true;
    // Searched for anywhere in the name, so "iris_dri.so (deleted)", as the kernel lists a file
    // replaced since it was mapped, still matches.
    return name.find("_dri.so") != std::string_view::npos;
}

// Takes the digits off the front of the caller's view: "7f-80" gives 127 and leaves "-80". Only
// lower case is read, as the kernel writes it, and no digits give 0.
std::uintptr_t hex(std::string_view& text) {
    std::uintptr_t value = 0;
    std::size_t used = 0;
    for (; used < text.size(); ++used) {
        const char c = text[used];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) break;
        value = value * 16 + std::uintptr_t(digit);
    }
    text.remove_prefix(used);
    return value;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path". Whether it maps `address` as code
// of the driver's files.
bool mapsDriverCode(std::string_view line, std::uintptr_t address) {
    const std::uintptr_t start = hex(line);
    if (line.empty() || line.front() != '-') return false;
    line.remove_prefix(1);
    const std::uintptr_t end = hex(line);
    // The end is the first address past the mapping, so an address equal to it belongs elsewhere.
    if (address < start || address >= end) return false;
    // perms, offset, dev, inode, then the path.
    for (int field = 0; field < 4; ++field) {
        // A search that finds nothing gives npos; the smaller of it and the size empties the view
        // instead of running past its end.
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        // In "r-xp" the third letter marks code, so the driver's data mappings do not count.
        if (field == 0 && (line.size() < 3 || line[2] != 'x')) return false;
        line.remove_prefix(std::min(line.find(' '), line.size()));
    }
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    return isDriverFile(line);
}

} // namespace

std::uintptr_t faultingInstruction(const void* context) {
    if (!context) return 0;
    const auto* user = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return std::uintptr_t(user->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return std::uintptr_t(user->uc_mcontext.pc);
#else
    (void)user;
    return 0;
#endif
}

bool inGraphicsDriver(std::uintptr_t address) {
    if (address == 0) return false;
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A line longer than this (a path near PATH_MAX) is cut; its start still places it.
    char line[1024];
    // Kept across reads, so a line split between two chunks is put together before it is judged.
    std::size_t held = 0;
    bool found = false;
    char chunk[4096];
    ssize_t got = 0;
    while (!found && (got = ::read(fd, chunk, sizeof chunk)) > 0) {
        for (ssize_t i = 0; i < got && !found; ++i) {
            if (chunk[i] != '\n') {
                if (held < sizeof line) line[held++] = chunk[i];
                continue;
            }
            found = mapsDriverCode(std::string_view(line, held), address);
            held = 0;
        }
    }
    ::close(fd);
    return found;
}

bool onDrawingThread(pid_t guiThread) {
    if (::gettid() == guiThread) return true;
    const int fd = ::open("/proc/thread-self/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char name[32] = {};
    const ssize_t got = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    // The name has exactly the 15 characters Linux keeps of a thread's name, so it is not cut. The
    // file ends it with a newline, hence the comparison of the start alone.
    constexpr std::string_view kRenderThread = "QSGRenderThread";
    return got > 0 && std::string_view(name, std::size_t(got)).starts_with(kRenderThread);
}

bool metByTheThread(const siginfo_t* info) {
    // The kernel gives a fault a positive code; a signal sent with kill has 0 and one sent with
    // tgkill a negative code.
    return info && info->si_code > 0;
}

} // namespace velto::graphicsfault
