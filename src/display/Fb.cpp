// Creates the framebuffer record over the platform's FbDevice and copies whole frames.
// fbInit runs once on the start-up thread; the copies are entered from every drawing thread.
#include "display/Fb.h"

#include "core/Log.h"
#include "platform/FbDevice.h"
#include "platform/Platform.h"

#include <cstdlib>
#include <cstring>
#include <new>

// Builds the record that holds the screen, work and background buffers, over a device or over
// plain memory, and copies whole frames between them. A frame can start with fbSetBack putting
// background into work; drawing then changes work, and fbRealize shows it. Both copies hold the
// record's frameLock. A null device marks a record whose screen is heap memory, and that pointer
// alone decides how fbRealize shows a frame and whether fbRelease frees the screen.
int32_t fbBytesPerPixel(int32_t bitsPerPixel)
{
    switch (bitsPerPixel) {
    case 4:
    case 8:
        return 1;
    case 5:
    case 15:
    case 16:
        return 2;
    case 24:
        return 3;
    case 32:
        return 4;
    default:
        return 0;
    }
}

namespace {

// Fills the record and allocates work and background; false when memory is short.
bool fillRecord(FbRecord* fb, int32_t width, int32_t height, int32_t bpp)
{
    fb->width = width;
    fb->height = height;
    fb->bytesPerPixel = bpp;
    // Lines are packed without padding: 800 x 480 at 4 bytes gives a lineLength of 3200 and a size
    // of 1536000.
    fb->lineLength = width * bpp;
    fb->size = width * height * bpp;
    fb->work = static_cast<uint8_t*>(std::calloc(static_cast<std::size_t>(fb->size), 1));
    fb->background = static_cast<uint8_t*>(std::calloc(static_cast<std::size_t>(fb->size), 1));
    // On false one buffer may still have been allocated, so the caller frees both; free accepts
    // the null one.
    return fb->work && fb->background;
}

// Logs a backend's failure text line by line, as the system writes them.
void logFailure(const std::string& text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text. For "a\nb" the pieces are 0
        // to 1 and 2 to 3, then start becomes 4 and the loop ends.
        if (end == std::string::npos) end = text.size();
        logError("%s\n", text.substr(start, end - start).c_str());
        start = end + 1;
    }
}

}  // namespace

FbRecord* fbInit(Platform& platform)
{
    FbDevice* dev = platform.fb;
    FbRecord* fb = new (std::nothrow) FbRecord;
    if (!fb) {
        logError("Unable to allocate framebuffer structure");
        return nullptr;
    }
    if (!dev) {
        logError("Unable to read framebuffer device: /dev/fb0\n");
        delete fb;
        return nullptr;
    }
    FbScreenInfo info;
    if (dev->open(info) != 0) {
        logFailure(dev->failure());
        delete fb;
        return nullptr;
    }
    int32_t bpp = fbBytesPerPixel(info.bitsPerPixel);
    if (bpp == 0 || info.width <= 0 || info.height <= 0) {
        logError("Unknown pixel format");
        dev->close();
        delete fb;
        return nullptr;
    }
    logInfo("Pixel size =%d", bpp);
    if (info.lineLengthBytes != 0 && info.lineLengthBytes != info.width * bpp)
        logError("framebuffer lines are %d bytes, drawing assumes %d: the picture will be skewed",
                 info.lineLengthBytes, info.width * bpp);
    std::size_t bytes = static_cast<std::size_t>(info.width) * info.height * bpp;
    uint8_t* screen = dev->map(bytes);
    if (!screen) {
        logFailure(dev->failure());
        delete fb;
        return nullptr;
    }
    if (!fillRecord(fb, info.width, info.height, bpp)) {
        logError("Unable to allocate framebuffer structure");
        dev->close();
        std::free(fb->work);
        std::free(fb->background);
        delete fb;
        return nullptr;
    }
    fb->screen = screen;
    fb->device = dev;
    logInfo("Screen Size x: %d, y: %d, Pixel Size %d Line size: %d, Mem size: %d\n", fb->width,
            fb->height, fb->bytesPerPixel, fb->lineLength, fb->size);
    return fb;
}

FbRecord* fbCreateMemory(int32_t width, int32_t height, int32_t bitsPerPixel)
{
    int32_t bpp = fbBytesPerPixel(bitsPerPixel);
    if (bpp == 0 || width <= 0 || height <= 0) return nullptr;
    FbRecord* fb = new (std::nothrow) FbRecord;
    if (!fb) return nullptr;
    // The order matters: fillRecord sets the size that the screen allocation uses. If either step
    // fails, screen is still null, so only the other two buffers need freeing.
    if (!fillRecord(fb, width, height, bpp) ||
        !(fb->screen = static_cast<uint8_t*>(std::calloc(static_cast<std::size_t>(fb->size), 1)))) {
        std::free(fb->work);
        std::free(fb->background);
        delete fb;
        return nullptr;
    }
    return fb;
}

void fbRelease(FbRecord* fb)
{
    if (!fb) return;
    std::free(fb->work);
    std::free(fb->background);
    // Memory mapped by a device did not come from calloc and must not be passed to free.
    if (!fb->device) std::free(fb->screen);
    delete fb;
}

void fbSetBack(FbRecord* fb)
{
    if (!fb) return;
    // The lock is recursive, so a thread already holding it while composing a frame can call this
    // without blocking itself.
    RecursiveLock g(fb->frameLock);
    std::memcpy(fb->work, fb->background, static_cast<std::size_t>(fb->size));
}

void fbRealize(FbRecord* fb)
{
    if (!fb) return;
    RecursiveLock g(fb->frameLock);
    if (fb->device)
        fb->device->present(fb->work, static_cast<std::size_t>(fb->size));
    else
        std::memcpy(fb->screen, fb->work, static_cast<std::size_t>(fb->size));
}
