#include "input/SystemShortcut.h"

namespace velto {

namespace {
constexpr uint64_t kShortcutFlagBits = 0x20000 | 0x40000 | 0x80000 | 0x100000 | 0x800000;
}

std::optional<SystemShortcut::Identifier> SystemShortcut::identifierFromRaw(uint32_t raw) {
    switch (raw) {
    case 32:
    case 33:
    case 36:
    case 79:
    case 81:
        return Identifier(raw);
    default:
        return std::nullopt;
    }
}

SystemShortcut::SystemShortcut(std::shared_ptr<HotKeyProvider> hotKeys)
    : hotKeys_(std::move(hotKeys)) {}

EventFlags SystemShortcut::flags(int64_t modifierWord) {
    return EventFlags::fromRaw(uint64_t(modifierWord) & kShortcutFlagBits);
}

std::optional<SystemShortcut::HotKey> SystemShortcut::hotKey(Identifier identifier) const {
    if (!hotKeys_ || !hotKeys_->isAvailable()) return std::nullopt;
    const auto number = uint32_t(identifier);
    if (!hotKeys_->isEnabled(number)) return std::nullopt;
    const auto value = hotKeys_->value(number);
    if (!value) return std::nullopt;
    return HotKey{value->keyCode, flags(int64_t(value->modifiers))};
}

void SystemShortcut::press(Identifier identifier, InputInjector& source) const {
    if (const auto combination = hotKey(identifier)) press(combination->keyCode, combination->flags, source);
}

void SystemShortcut::press(uint16_t keyCode, EventFlags flags, InputInjector& source) {
    source.post(KeyEvent{keyCode, true, flags, source.uptimeNanoseconds()});
    source.post(KeyEvent{keyCode, false, flags, source.uptimeNanoseconds()});
}

} // namespace velto
