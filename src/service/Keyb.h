// The service keyboard: a USB keyboard on the controller takes screenshots, saves the
// settings, starts the remote-service shell and ends the program. keyb is the thread
// body (started by the start-up routine); RemoteConnection is also entered from the
// parameter menu.
#pragma once
#include <cstdint>

struct Works;

// Evdev key codes the service keyboard acts on.
enum class KeybKey : uint16_t {
    F10 = 68,
    F11 = 87,
    F12 = 88,
    SysRq = 99,
};

// Thread body, given works: finds the keyboard, grabs it and acts on its key presses
// while running is set; clears running on F12.
void* keyb(void* works);

// Starts the remote-service shell and waits for it.
void RemoteConnection(Works* works);

// Acts on one input event (type, code, value) read from the keyboard. Returns false
// when the thread must end (F12).
bool KeybEvent(Works* works, uint16_t type, uint16_t code, int32_t value);
