// The simulated service keyboard: a FIFO of evdev records behind a by-id link in the
// sandbox, the way a USB keyboard appears under /dev/input/by-id. The simulator holds
// the write end open; tests and the scenario runner press keys from their own threads.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

class SimKeyboard {
public:
    // root: the sandbox. The keyboard is not plugged in until plug().
    explicit SimKeyboard(std::string root);
    ~SimKeyboard();

    // Creates the FIFO and its by-id link and opens the write end; true on success.
    bool plug();
    // Closes the write end and removes the link: the reader sees the device go.
    void unplug();
    bool plugged() const;

    // Writes one event record (type, code, value), then a sync record.
    bool event(uint16_t type, uint16_t code, int32_t value);
    // A press and release of the key.
    bool tap(uint16_t code);
    // A key held for repeats auto-repeat records, then released.
    bool hold(uint16_t code, int repeats);

    // Key names of scripts: F1..F12, SYSRQ; 0 for an unknown name.
    static uint16_t codeOf(const std::string& name);

    // The by-id link (device path) and the FIFO behind it, as sandbox files.
    std::string linkFile() const { return root_ + kLink; }
    std::string fifoFile() const { return root_ + kFifo; }

    static constexpr const char* kLink = "/dev/input/by-id/usb-Tarvik_Service_Keyboard-event-kbd";
    static constexpr const char* kFifo = "/dev/input/event-sim-kbd";

private:
    bool writeRecord(uint16_t type, uint16_t code, int32_t value);

    std::string root_;
    mutable std::mutex m_;  // guards fd_
    int fd_ = -1;
};
