// No key of a phone is left in memory given back to the allocator: every block freed while a pairing is
// saved, read back, read again and looked up through the real keyring is searched for the key before it goes.
// The key is one no other code writes, so a block that holds it held a copy of ours.

#include "platform/linux/keyring/SystemKeychain.h"
#include "tests/support/PrivateKeyring.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string_view>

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

namespace velto {
namespace {

// Thirty-two bytes no other code writes.
constexpr std::string_view kMarker = "Velto wipe marker: a phone's key";

std::atomic<bool> watching{false};
std::atomic<int> leftBehind{0};

#ifdef VELTO_FREE_HOOKS
// Called by the allocator with each block about to be freed, on whichever thread frees it: no allocation, no
// lock, only a look at the block.
void onFree(const volatile void* block) {
    if (!watching.load(std::memory_order_relaxed) || !block) return;
    const std::size_t size = __sanitizer_get_allocated_size(block);
    const auto* bytes = const_cast<const char*>(static_cast<const volatile char*>(block));
    // Half the key is enough to tell a copy of it.
    if (size >= kMarker.size() / 2 && ::memmem(bytes, size, kMarker.data(), kMarker.size() / 2))
        leftBehind.fetch_add(1, std::memory_order_relaxed);
}
void onMalloc(const volatile void*, std::size_t) {}
#endif

TEST(SecretWipeTest, NoKeyOfAPhoneIsLeftInMemoryGivenBack) {
#ifndef VELTO_FREE_HOOKS
    GTEST_SKIP() << "only a sanitized build lets the test see each block freed";
#else
    VELTO_UNDER_PRIVATE_KEYRING();
    ASSERT_NE(__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree), 0);
    const auto* key = reinterpret_cast<const uint8_t*>(kMarker.data());
    {
        const auto store = makeSystemTrustStore("com.velto.test");
        ASSERT_EQ(store->backend(), KeychainTrustStore::Backend::dataProtection);
        watching = true;
        const PairedPeer phone{{7, 7}, "Phone", SecretBytes(std::span<const uint8_t>(key, kMarker.size()))};
        store->remember(phone);
        EXPECT_EQ(store->read().peers, std::vector<PairedPeer>{phone});
        EXPECT_TRUE(store->peer(phone.deviceID).isFound());
        store->remember(phone);
        store->forget(phone.deviceID);
    }
    watching = false;
    EXPECT_EQ(leftBehind.load(), 0) << "blocks freed with the key in them";
#endif
}

} // namespace
} // namespace velto
