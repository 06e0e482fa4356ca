// Maps every absolute path the system uses (/opt/set/..., /etc/network/interfaces,
// /dev/..., fonts, page images) to the file the current platform really uses.
// Entered from every thread; implementations are immutable after construction.
#pragma once
#include <string>
#include <string_view>

class Paths {
public:
    virtual ~Paths() = default;
    // The file-system path for a path as the device sees it.
    virtual std::string map(std::string_view devicePath) const = 0;
    // Directory holding the full-screen page images (the working directory on the device).
    virtual std::string imagesDir() const = 0;
    // True when the device path is a mount point of its own (the /opt/set partition),
    // false when it is a plain directory of its parent's file system.
    virtual bool isMountPoint(std::string_view devicePath) const = 0;
};
