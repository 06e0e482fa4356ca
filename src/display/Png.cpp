// Page images through libpng's classic interface: signature, header checks, whole-image
// read, RGBA -> B, G, R, 0 copy; decoded pages are kept (works->display.pageCache) so a
// page shown again is only copied. The writer serves screenshots and the page generator.
// Entered under frameLock.
#include "display/Png.h"

#include "core/Log.h"
#include "core/Works.h"
#include "display/Fb.h"
#include "platform/Paths.h"
#include "platform/Platform.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void pngError(png_structp png, png_const_charp msg)
{
    logError("libpng: %s", msg);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp msg) { logInfo("libpng: %s", msg); }

void freeRows(png_bytep* rows, int count)
{
    if (!rows) return;
    for (int i = 0; i < count; ++i) std::free(rows[i]);
    std::free(rows);
}

// Decodes the file into page; false after logging. Only plain locals live across the
// library's error returns.
bool decode(const char* path, const char* name, const FbRecord* fb, DecodedPage& page)
{
    FILE* fp = std::fopen(path, "rb");
    if (!fp) {
        logError("%s image could not be opened", name);
        return false;
    }
    unsigned char sig[8];
    if (std::fread(sig, 1, 8, fp) != 8 || png_sig_cmp(sig, 0, 8) != 0) {
        logError("%s image is not a PNG file", name);
        std::fclose(fp);
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!png) {
        logError("%s PNG_create_read_struct failed", name);
        std::fclose(fp);
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        logError("%s PNG_create_info_struct failed", name);
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::fclose(fp);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        logError("%s error during init_io", name);
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        return false;
    }
    png_init_io(png, fp);
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);

    int width = static_cast<int>(png_get_image_width(png, info));
    int height = static_cast<int>(png_get_image_height(png, info));
    int colorType = png_get_color_type(png, info);
    int bitDepth = png_get_bit_depth(png, info);
    const char* refusal = nullptr;
    if (width > fb->width) {
        logError("%s image has %d cols not %d", name, width, fb->width);
        refusal = "size";
    } else if (height > fb->height) {
        logError("%s image has %d rows not %d", name, height, fb->height);
        refusal = "size";
    } else if (bitDepth != 8 || fb->bytesPerPixel != 4 || colorType != PNG_COLOR_TYPE_RGBA) {
        logError("%s image has %d pixels not %d or color_type is %d not %d", name, bitDepth, fb->bytesPerPixel,
                 colorType, PNG_COLOR_TYPE_RGBA);
        refusal = "format";
    }
    if (refusal) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        return false;
    }

    png_bytep* volatile rows = nullptr;
    volatile int rowsMade = 0;
    if (setjmp(png_jmpbuf(png))) {
        logError("%s error during reading image", name);
        freeRows(rows, rowsMade);
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        return false;
    }
    std::size_t rowBytes = png_get_rowbytes(png, info);
    rows = static_cast<png_bytep*>(std::calloc(static_cast<std::size_t>(height > 0 ? height : 1), sizeof(png_bytep)));
    if (!rows) {
        logError("%s unable to alloc row_pointers for image", name);
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        return false;
    }
    for (int i = 0; i < height; ++i) {
        rows[i] = static_cast<png_bytep>(std::malloc(rowBytes));
        if (!rows[i]) {
            logError("%s unable to alloc row_pointers[%d] for image", name, i);
            freeRows(rows, rowsMade);
            png_destroy_read_struct(&png, &info, nullptr);
            std::fclose(fp);
            return false;
        }
        rowsMade = i + 1;
    }
    png_read_image(png, rows);

    page.width = width;
    page.height = height;
    page.bgrx.assign(static_cast<std::size_t>(width) * height * 4, 0);
    for (int i = 0; i < height; ++i) {
        const uint8_t* src = rows[i];
        uint8_t* dst = page.bgrx.data() + static_cast<std::size_t>(i) * width * 4;
        for (int j = 0; j < width; ++j) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            dst[3] = 0;
            src += 4;
            dst += 4;
        }
    }
    freeRows(rows, rowsMade);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(fp);
    return true;
}

bool plainName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

void getPng(Works* works, int target)
{
    FbRecord* fb = works ? works->display.fb : nullptr;
    if (!fb) return;
    std::string base = works->display.imageName.get();
    std::string name = base + ".png";
    if (!plainName(base)) {
        logError("%s image name refused: not a plain file name", name.c_str());
        return;
    }
    std::string path = works->platform->paths->imagesDir() + "/" + name;

    RecursiveLock g(fb->frameLock);
    auto& cache = works->display.pageCache;  // guarded by the frame lock just taken
    struct stat st{};
    const DecodedPage* page = nullptr;
    if (::stat(path.c_str(), &st) == 0) {
        int64_t mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        auto it = cache.find(path);
        if (it != cache.end() && it->second->mtimeNs == mtimeNs && it->second->fileBytes == st.st_size &&
            it->second->width <= fb->width && it->second->height <= fb->height && fb->bytesPerPixel == 4) {
            page = it->second.get();
        } else {
            auto fresh = std::make_unique<DecodedPage>();
            if (!decode(path.c_str(), name.c_str(), fb, *fresh)) {
                cache.erase(path);
                return;
            }
            fresh->mtimeNs = mtimeNs;
            fresh->fileBytes = st.st_size;
            page = fresh.get();
            cache[path] = std::move(fresh);
        }
    } else {
        cache.erase(path);
        logError("%s image could not be opened", name.c_str());
        return;
    }

    uint8_t* buf = target == 1 ? fb->background : fb->work;
    std::size_t rowBytes = static_cast<std::size_t>(page->width) * 4;
    for (int i = 0; i < page->height; ++i)
        std::memcpy(buf + static_cast<std::size_t>(i) * fb->lineLength, page->bgrx.data() + i * rowBytes, rowBytes);
    if (target == 0) fbRealize(fb);
}

void loadPng(Works* works, const char* name, int target)
{
    works->display.imageName.set(name);
    getPng(works, target);
}

int writePngRgba(const std::string& path, int width, int height, const uint8_t* rgba, std::size_t stride)
{
    std::string tmp = path + ".tmp";
    FILE* fp = std::fopen(tmp.c_str(), "wb");
    if (!fp) {
        logError("%s could not be written", path.c_str());
        return -1;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        logError("%s could not be written", path.c_str());
        png_destroy_write_struct(&png, info ? &info : nullptr);
        std::fclose(fp);
        ::unlink(tmp.c_str());
        return -1;
    }
    png_init_io(png, fp);
    png_set_compression_level(png, 3);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int i = 0; i < height; ++i) png_write_row(png, const_cast<png_bytep>(rgba + static_cast<std::size_t>(i) * stride));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fflush(fp) != 0) {
        std::fclose(fp);
        ::unlink(tmp.c_str());
        logError("%s could not be written", path.c_str());
        return -1;
    }
    std::fclose(fp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        logError("%s could not be written", path.c_str());
        return -1;
    }
    return 0;
}

int writePngFromFb(const std::string& path, int width, int height, const uint8_t* bgrx)
{
    std::vector<uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = bgrx[i + 2];
        rgba[i + 1] = bgrx[i + 1];
        rgba[i + 2] = bgrx[i];
        rgba[i + 3] = 255;
    }
    return writePngRgba(path, width, height, rgba.data(), static_cast<std::size_t>(width) * 4);
}
