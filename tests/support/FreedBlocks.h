#pragma once

// Looks into every block given back to the allocator, while it watches, for a secret in any form a copy of it
// takes: its bytes, its base64 and its hex (either case). Each form is looked for by its first and by its
// second half, so a block that held part of a copy (a buffer grown as the copy was written) is found too.
// Only a sanitized build calls back on each free; elsewhere available() is false.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTO_FREE_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELTO_FREE_HOOKS 1
#endif
#ifdef VELTO_FREE_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace velto::test {

class FreedBlocks {
public:
    static constexpr bool available() {
#ifdef VELTO_FREE_HOOKS
        return true;
#else
        return false;
#endif
    }

    // Adds the forms of `secret` (at most 48 bytes) to what is looked for, under `name`. Call before start():
    // the search itself allocates nothing.
    static void lookFor(std::string_view name, std::span<const uint8_t> secret) {
        static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        static constexpr char kLower[] = "0123456789abcdef";
        static constexpr char kUpper[] = "0123456789ABCDEF";
        std::string raw(reinterpret_cast<const char*>(secret.data()), secret.size());
        std::string base64;
        for (std::size_t i = 0; i < secret.size(); i += 3) {
            const uint32_t chunk = uint32_t(secret[i]) << 16 |
                                   (i + 1 < secret.size() ? uint32_t(secret[i + 1]) << 8 : 0) |
                                   (i + 2 < secret.size() ? uint32_t(secret[i + 2]) : 0);
            base64 += kBase64[chunk >> 18 & 63];
            base64 += kBase64[chunk >> 12 & 63];
            base64 += i + 1 < secret.size() ? kBase64[chunk >> 6 & 63] : '=';
            base64 += i + 2 < secret.size() ? kBase64[chunk & 63] : '=';
        }
        // The last group may be padded: the halves are taken of what any encoder writes the same.
        while (!base64.empty() && base64.back() == '=')
            base64.pop_back();
        if (secret.size() % 3 != 0 && !base64.empty()) base64.pop_back();
        std::string lower, upper;
        for (const uint8_t byte : secret) {
            lower += {kLower[byte >> 4], kLower[byte & 15]};
            upper += {kUpper[byte >> 4], kUpper[byte & 15]};
        }
        for (const auto& [form, text] : {std::pair{"bytes", raw}, std::pair{"base64", base64},
                                         std::pair{"hex", lower}, std::pair{"HEX", upper}}) {
            const std::size_t half = text.size() / 2;
            add(name, form, "first half", std::string_view(text).substr(0, half));
            add(name, form, "second half", std::string_view(text).substr(half));
        }
    }

    static void start() {
#ifdef VELTO_FREE_HOOKS
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
        (void)installed;
#endif
        for (auto& needle : needles())
            needle.found.store(0);
        watching().store(true);
    }
    static void stop() {
        watching().store(false);
    }
    static void clear() {
        stop();
        count() = 0;
    }

    // What was found in blocks freed while watching, one line each: "<name> <form> (<half>): <blocks>".
    static std::vector<std::string> found() {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < count(); ++i)
            if (const int n = needles()[i].found.load())
                lines.push_back(std::string(needles()[i].label) + ": " + std::to_string(n));
        return lines;
    }

private:
    struct Needle {
        char label[96]{};
        char bytes[64]{};
        std::size_t size = 0;
        std::atomic<int> found{0};
    };
    static constexpr std::size_t kCapacity = 64;

    static std::array<Needle, kCapacity>& needles() {
        static std::array<Needle, kCapacity> all;
        return all;
    }
    static std::size_t& count() {
        static std::size_t n = 0;
        return n;
    }
    static std::atomic<bool>& watching() {
        static std::atomic<bool> on{false};
        return on;
    }

    static void add(std::string_view name, const char* form, const char* half, std::string_view bytes) {
        if (count() == kCapacity || bytes.size() > sizeof(Needle::bytes) || bytes.size() < 8) return;
        auto& needle = needles()[count()++];
        const std::string label = std::string(name) + " " + form + " (" + half + ")";
        std::strncpy(needle.label, label.c_str(), sizeof needle.label - 1);
        std::memcpy(needle.bytes, bytes.data(), bytes.size());
        needle.size = bytes.size();
    }

#ifdef VELTO_FREE_HOOKS
    // Called by the allocator with each block about to be freed, on whichever thread frees it: no
    // allocation, no lock, only a look at the block.
    static void onFree(const volatile void* block) {
        if (!watching().load(std::memory_order_relaxed) || !block) return;
        const std::size_t size = __sanitizer_get_allocated_size(block);
        const auto* bytes = const_cast<const char*>(static_cast<const volatile char*>(block));
        const std::size_t n = count();
        for (std::size_t i = 0; i < n; ++i) {
            auto& needle = needles()[i];
            if (size >= needle.size && ::memmem(bytes, size, needle.bytes, needle.size))
                needle.found.fetch_add(1, std::memory_order_relaxed);
        }
    }
    static void onMalloc(const volatile void*, std::size_t) {}
#endif
};

} // namespace velto::test
