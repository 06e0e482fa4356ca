// The framebuffer seam: opens the panel's screen memory (size, pixel format, mapping)
// and shows a finished frame on it. Opened once by the start-up routine; present() is
// entered from every drawing thread, always under the framebuffer record's frame lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// What the device reports about its screen.
struct FbScreenInfo {
    int32_t width = 0;         // visible pixels
    int32_t height = 0;
    int32_t bitsPerPixel = 0;
    int32_t lineLengthBytes = 0;  // the device's own line length (may include padding)
};

class FbDevice {
public:
    virtual ~FbDevice() = default;
    // Hides the console cursor and opens the screen; fills info. 0, or -1 with the
    // reason in failure() (the device is closed again on failure).
    virtual int open(FbScreenInfo& info) = 0;
    // Maps `bytes` of screen memory; nullptr with the reason in failure() (and closed).
    virtual uint8_t* map(std::size_t bytes) = 0;
    // Closes the device after a failure that follows a successful open().
    virtual void close() = 0;
    // Copies a whole frame onto the screen memory returned by map().
    virtual void present(const uint8_t* frame, std::size_t bytes) = 0;

    // Why the last open() or map() failed: the system's texts, one a line. The caller
    // logs them (a backend does not log).
    const std::string& failure() const { return failure_; }

protected:
    std::string failure_;
};
