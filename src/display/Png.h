// Full-screen page images: loading the PNG named by works->display.imageName into the
// background or work buffer, and writing PNG files (screenshots, generated pages).
// Loads are serialised by the framebuffer's frame lock; entered from every drawing thread.
#pragma once
#include <cstdint>
#include <string>

struct Works;

// Loads "<imageName>.png" from the platform's images directory. Target 1: into the
// background buffer, nothing shown; target 0: into the work buffer, then shown.
// Failures are logged and leave the target buffer as it was.
void getPng(Works* works, int target);
// The same for the page image name, which becomes imageName.
void loadPng(Works* works, const char* name, int target);

// Writes an 8-bit RGBA PNG (rows of width x 4 bytes, stride bytes apart) through a
// temporary file renamed over path. 0 on success, -1 (logged) on failure.
int writePngRgba(const std::string& path, int width, int height, const uint8_t* rgba, std::size_t stride);
// Writes a buffer of 4-byte framebuffer pixels (B, G, R, 0) as an opaque RGBA PNG.
int writePngFromFb(const std::string& path, int width, int height, const uint8_t* bgrx);
