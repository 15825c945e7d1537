#pragma once

// The shortcut recorder's key capture: an invisible item that takes the keyboard focus while it exists and
// turns every key press in its window into `key` (the Mac key code and modifier flags the stored chords use)
// or, for Escape, `cancelled`. Pressing or releasing a modifier alone is swallowed, and so is a key the Mac
// has no code for. Key presses that would be shortcuts elsewhere in the window come here too.

#include <QQuickItem>
#include <Qt>
#include <cstdint>
#include <optional>

class QKeyEvent;

namespace velto {

class KeyCapture : public QQuickItem {
    Q_OBJECT

public:
    static constexpr uint16_t escapeKeyCode = 53;
    // The device-independent part of a key event's flags.
    static constexpr uint32_t deviceIndependentMask = 0xFFFF0000;
    static constexpr uint32_t capsLockFlag = 0x00010000;
    static constexpr uint32_t numericPadFlag = 0x00200000;
    static constexpr uint32_t functionFlag = 0x00800000;

    // A pressed key: its Mac key code (none for a key the Mac lacks) and what is held with it.
    struct Press {
        std::optional<uint16_t> macKeyCode;
        Qt::KeyboardModifiers modifiers;
        bool capsLock = false;
    };
    struct Translated {
        uint16_t keyCode = 0;
        uint32_t flags = 0;
        bool operator==(const Translated&) const = default;
    };
    // Ctrl is command, Alt option, Super control and Shift shift; caps lock, the keypad and the function
    // keys set their own flags as the Mac's events do. None for a modifier key or a key without a Mac code.
    static std::optional<Translated> translate(const Press& press);

    explicit KeyCapture(QQuickItem* parent = nullptr);

Q_SIGNALS:
    // Every press but Escape; `flags` masked to the device-independent bits.
    void key(int keyCode, qint64 flags);
    // Escape, whatever is held.
    void cancelled();

protected:
    void componentComplete() override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void requestFocus();
    void handle(QKeyEvent* event);
};

} // namespace velto
