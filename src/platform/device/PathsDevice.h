// Device backend of Paths: the system's own paths, unchanged.
#pragma once
#include "platform/Paths.h"

class PathsDevice : public Paths {
public:
    std::string map(std::string_view devicePath) const override { return std::string(devicePath); }
    std::string imagesDir() const override { return "."; }
    // Looked up in the kernel's mount table of this process (/proc/self/mountinfo).
    bool isMountPoint(std::string_view devicePath) const override;
};
