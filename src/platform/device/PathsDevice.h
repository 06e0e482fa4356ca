// Device backend of Paths: the system's own paths, unchanged.
#pragma once
#include "platform/Paths.h"

class PathsDevice : public Paths {
public:
    std::string map(std::string_view devicePath) const override { return std::string(devicePath); }
    std::string imagesDir() const override { return "."; }
};
