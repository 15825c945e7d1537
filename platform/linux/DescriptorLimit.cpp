#include "platform/linux/DescriptorLimit.h"

#include <sys/resource.h>

namespace velto {

std::optional<uint64_t> raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // The kernel refuses an unlimited hard limit here; the soft one then stays as it was.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return uint64_t(limit.rlim_cur);
}

} // namespace velto
