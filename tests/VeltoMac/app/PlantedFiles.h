#pragma once

// What a test plants where a library or Velto expects a file of the user's: each makes the folders on its
// way.

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velto::test {

inline void plantPipe(const std::filesystem::path& at) {
    std::filesystem::create_directories(at.parent_path());
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
}

inline void plantLinkToZeroes(const std::filesystem::path& at) {
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_symlink("/dev/zero", at);
}

// A sparse file of 2 GB: no disk taken, every byte a zero.
inline void plantHugeFile(const std::filesystem::path& at) {
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at).close();
    std::filesystem::resize_file(at, 2ull << 30);
}

} // namespace velto::test
