#pragma once

// A folder on a small file system of its own that is then made read-only, as a home on a disk mounted
// read-only is: whatever `fill` put there stays readable, and every change is refused with EROFS. Needs the
// right to mount (root); `mounted()` says whether it could be made.

#include <filesystem>
#include <functional>
#include <sys/mount.h>

namespace velto::test {

class ReadOnlyFolder {
public:
    ReadOnlyFolder(const std::filesystem::path& at,
                   const std::function<void(const std::filesystem::path&)>& fill)
        : at_(at) {
        std::filesystem::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) return;
        mounted_ = true;
        if (fill) fill(at);
        readOnly_ = ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyFolder() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool mounted() const { return mounted_ && readOnly_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    bool readOnly_ = false;
};

} // namespace velto::test
