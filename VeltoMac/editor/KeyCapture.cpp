#include "VeltoMac/editor/KeyCapture.h"

#include "VeltoMacKit/deck/DeckKeystroke.h"
#include "platform/linux/input/MacKeyMap.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickWindow>
#include <QTimer>

namespace velto {
namespace {

// The core protocol's caps-lock bit of an event's state.
constexpr quint32 kXLockMask = 1u << 1;

// Arrows, function keys and the navigation block carry the function flag on the Mac; arrows also carry
// the keypad's.
bool isFunctionKey(uint16_t code) {
    return (code >= 0x60 && code <= 0x7E) || code == 0x40 || code == 0x4F || code == 0x50 || code == 0x5A;
}
bool isArrow(uint16_t code) {
    return code >= 0x7B && code <= 0x7E;
}

std::optional<uint16_t> macKeyCode(const QKeyEvent& event) {
    std::vector<unsigned long> keysyms;
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
        keysyms = MacKeyMap::keysymsOfKey(x11->display(), event.nativeScanCode(), event.nativeModifiers());
    // Without an X server the event's own keysym is all there is.
    if (keysyms.empty() && event.nativeVirtualKey() != 0) keysyms.push_back(event.nativeVirtualKey());
    return MacKeyMap::macKeyCodeOfKey(keysyms);
}

} // namespace

std::optional<KeyCapture::Translated> KeyCapture::translate(const Press& press) {
    if (!press.macKeyCode || MacKeyMap::isModifierKey(*press.macKeyCode)) return std::nullopt;
    const uint16_t code = *press.macKeyCode;
    uint32_t flags = 0;
    if (press.modifiers & Qt::ShiftModifier) flags |= DeckKeystroke::shift;
    if (press.modifiers & Qt::MetaModifier) flags |= DeckKeystroke::control;
    if (press.modifiers & Qt::AltModifier) flags |= DeckKeystroke::option;
    if (press.modifiers & Qt::ControlModifier) flags |= DeckKeystroke::command;
    if (press.capsLock) flags |= capsLockFlag;
    if ((press.modifiers & Qt::KeypadModifier) || isArrow(code)) flags |= numericPadFlag;
    if (isFunctionKey(code)) flags |= functionFlag;
    return Translated{code, flags & deviceIndependentMask};
}

KeyCapture::KeyCapture(QQuickItem* parent)
    : QQuickItem(parent) {
    setFlag(ItemIsFocusScope, false);
    setActiveFocusOnTab(false);
}

void KeyCapture::componentComplete() {
    QQuickItem::componentComplete();
    requestFocus();
}

void KeyCapture::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange && value.window) requestFocus();
}

void KeyCapture::requestFocus() {
    // Once the item sits in its window; an item that has none by then takes no focus.
    QTimer::singleShot(0, this, [this] {
        if (window()) forceActiveFocus(Qt::OtherFocusReason);
    });
}

bool KeyCapture::event(QEvent* event) {
    // A chord that is a shortcut elsewhere in the window is a key press here.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    return QQuickItem::event(event);
}

void KeyCapture::keyPressEvent(QKeyEvent* event) {
    event->accept();
    handle(event);
}

void KeyCapture::keyReleaseEvent(QKeyEvent* event) {
    event->accept();
}

void KeyCapture::handle(QKeyEvent* event) {
    const auto code = macKeyCode(*event);
    if (code == escapeKeyCode) {
        Q_EMIT cancelled();
        return;
    }
    const auto translated =
        translate({code, event->modifiers(), (event->nativeModifiers() & kXLockMask) != 0});
    if (translated) Q_EMIT key(translated->keyCode, qint64(translated->flags));
}

} // namespace velto
