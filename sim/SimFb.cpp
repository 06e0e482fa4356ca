// The simulated screen memory and its PNG saver thread; present() is entered from the
// controller's drawing threads, saveNow() from tests and the simulator's own threads.
#include "sim/SimFb.h"

#include "display/Png.h"

#include <chrono>
#include <cstring>

namespace {
using Clock = std::chrono::steady_clock;
}

SimFb::SimFb(std::string pngPath, int width, int height)
    : pngPath_(std::move(pngPath)), width_(width), height_(height),
      mem_(static_cast<std::size_t>(width) * height * 4, 0)
{
}

SimFb::~SimFb()
{
    {
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
    }
    wake_.notify_all();
    if (saver_.joinable()) saver_.join();
    // The last frame of a run stays on disk.
    if (!pngPath_.empty() && frames_.load() > 0) saveNow();
}

int SimFb::open(FbScreenInfo& info)
{
    info.width = width_;
    info.height = height_;
    info.bitsPerPixel = 32;
    info.lineLengthBytes = width_ * 4;
    std::lock_guard<std::mutex> g(m_);
    if (!pngPath_.empty() && !saver_.joinable()) saver_ = std::thread(&SimFb::saverLoop, this);
    return 0;
}

uint8_t* SimFb::map(std::size_t bytes)
{
    std::lock_guard<std::mutex> g(m_);
    if (bytes > mem_.size()) mem_.resize(bytes, 0);
    return mem_.data();
}

void SimFb::present(const uint8_t* frame, std::size_t bytes)
{
    {
        std::lock_guard<std::mutex> g(m_);
        std::memcpy(mem_.data(), frame, bytes < mem_.size() ? bytes : mem_.size());
        ++frames_;
    }
    // No wake-up here: the saver polls, so showing a frame costs no context switch.
}

std::vector<uint8_t> SimFb::snapshot() const
{
    std::lock_guard<std::mutex> g(m_);
    return mem_;
}

int SimFb::saveNow(const std::string& path)
{
    std::vector<uint8_t> copy;
    {
        std::lock_guard<std::mutex> g(m_);
        copy = mem_;
    }
    return writePngFromFb(path.empty() ? pngPath_ : path, width_, height_, copy.data());
}

void SimFb::saverLoop()
{
    // Saves at least once a second; a frame that follows a quiet second is saved
    // within about 50 ms, so a single change shows up at once.
    Clock::time_point lastSave = Clock::now() - std::chrono::seconds(2);
    Clock::time_point lastChange = lastSave;
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lk(m_);
    while (!stop_) {
        wake_.wait_for(lk, std::chrono::milliseconds(50));
        if (stop_) break;
        Clock::time_point now = Clock::now();
        uint64_t frames = frames_.load();
        bool changed = frames != seen;
        bool quietBefore = now - lastChange >= std::chrono::seconds(1);
        if (changed) {
            seen = frames;
            lastChange = now;
        }
        bool due = now - lastSave >= std::chrono::seconds(1);
        if (!(due || (changed && quietBefore)) || frames == 0) continue;
        std::vector<uint8_t> copy = mem_;
        lk.unlock();
        writePngFromFb(pngPath_, width_, height_, copy.data());
        lastSave = Clock::now();
        lk.lock();
    }
}
