#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

namespace velto {

// AES-256-GCM in its combined form with no associated data: a 12-byte nonce, the ciphertext (as long as the
// plaintext) and the 16-byte tag. Anything shorter than 28 bytes is not a box.
namespace SealedBox {

inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t tagSize = 16;
inline constexpr std::size_t overhead = nonceSize + tagSize;

using Nonce = std::array<uint8_t, nonceSize>;

// `key` must be 32 bytes.
std::vector<uint8_t> seal(std::span<const uint8_t> key, const Nonce& nonce,
                          std::span<const uint8_t> plaintext);
// The plaintext, or nothing when the bytes are not a box or do not open under `key`.
std::optional<std::vector<uint8_t>> open(std::span<const uint8_t> key, std::span<const uint8_t> box);
// The nonce of a box (its first 12 bytes); the box must be at least `overhead` long.
Nonce nonceOf(std::span<const uint8_t> box);

} // namespace SealedBox

// The nonces of one sealed link. Both directions share one key, so a box is only trusted once: a nonce seen
// before (within the last `window` received) is refused, and so is a nonce this link produced itself (a box
// reflected back at us). Own nonces are a 4-byte prefix and a 64-bit counter, so they never repeat within the
// link. The prefix is random but for its top bit, which says the side: set by the accepting side, clear on
// the dialling side, so the two directions under one key can never pick the same nonce. The peer's nonces
// may be anything. Safe from any thread.
class NonceGuard {
public:
    static constexpr std::size_t kDefaultWindow = 8192;
    static constexpr uint8_t kAcceptingSideBit = 0x80;

    enum class Side { accepting, dialling };

    explicit NonceGuard(Side side, std::size_t window = kDefaultWindow);

    // A fresh nonce for a box this link sends.
    SealedBox::Nonce next();
    // Records a received nonce. False when it was seen before within the window or is one of ours.
    bool admit(const SealedBox::Nonce& nonce);

private:
    struct Hash {
        std::size_t operator()(const SealedBox::Nonce& n) const noexcept;
    };

    std::mutex mutex_;
    std::array<uint8_t, 4> prefix_{};
    uint64_t counter_ = 0;
    std::size_t window_;
    std::unordered_set<SealedBox::Nonce, Hash> seen_;
    std::deque<SealedBox::Nonce> order_;
};

} // namespace velto
