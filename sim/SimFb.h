// Simulated backend of FbDevice: an 800 x 480 x 32 screen in memory, saved as
// <root>/screen.png once a second, soon after a change that follows a quiet second,
// and on request. present() comes from the drawing threads; the saver has its own thread.
#pragma once
#include "platform/FbDevice.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SimFb : public FbDevice {
public:
    // pngPath: where the screen is saved ("" = never saved by the saver thread).
    explicit SimFb(std::string pngPath, int width = 800, int height = 480);
    ~SimFb() override;

    int open(FbScreenInfo& info) override;
    uint8_t* map(std::size_t bytes) override;
    void close() override {}
    void present(const uint8_t* frame, std::size_t bytes) override;

    // Writes the screen as it is now to path (default: the saver's path); 0 or -1.
    int saveNow(const std::string& path = "");
    // A copy of the screen memory as it is now (B, G, R, 0 per pixel).
    std::vector<uint8_t> snapshot() const;
    int width() const { return width_; }
    int height() const { return height_; }
    // Frames shown so far.
    uint64_t framesShown() const { return frames_.load(); }

private:
    void saverLoop();

    std::string pngPath_;
    int width_;
    int height_;
    std::atomic<uint64_t> frames_{0};
    mutable std::mutex m_;  // guards mem_ and the saver's bookkeeping below
    std::condition_variable wake_;
    std::vector<uint8_t> mem_;
    bool stop_ = false;
    std::thread saver_;
};
