// The framebuffer record (screen, work and background buffers) and the two whole-frame
// copies. Created once at start-up; entered from every thread that draws.
#pragma once
#include "core/Lock.h"
#include <cstdint>
#include <mutex>

class FbDevice;
struct Platform;
struct Works;

struct FbRecord {
    int32_t width = 0;          // visible pixels
    int32_t height = 0;
    int32_t size = 0;           // bytes of one full buffer
    int32_t lineLength = 0;     // bytes per line: width x bytesPerPixel
    int32_t bytesPerPixel = 0;  // 1, 2, 3 or 4
    uint8_t* screen = nullptr;  // the device memory (or the headless screen copy)
    uint8_t* work = nullptr;
    uint8_t* background = nullptr;
    FbDevice* device = nullptr;  // null for a record without a screen
    // Held by a thread while it composes and shows one frame, and by every whole-buffer
    // copy and image load, so that a frame is never built from a half-loaded page.
    RecursiveMutex frameLock;
};

// Bytes per pixel for the bits per pixel the device reports; 0 for an unknown format.
int32_t fbBytesPerPixel(int32_t bitsPerPixel);

// Opens the platform's framebuffer and creates the record; nullptr on failure (logged).
FbRecord* fbInit(Platform& platform);
// A record whose "screen" is plain memory: for running without a panel, and for tests.
FbRecord* fbCreateMemory(int32_t width, int32_t height, int32_t bitsPerPixel);

// Frees a record made by fbInit or fbCreateMemory (the screen mapping stays). Only for
// the end of the process and for tests: drawing threads must have ended.
void fbRelease(FbRecord* fb);

// Copies the whole background buffer into the work buffer.
void fbSetBack(FbRecord* fb);
// Copies the whole work buffer onto the screen.
void fbRealize(FbRecord* fb);
