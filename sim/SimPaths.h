// Simulated backend of Paths: every device path lives below the sandbox root. The
// mount points are those of the device image ("/" and the /opt/set partition) unless a
// run says otherwise before the controller starts.
#pragma once
#include "platform/Paths.h"

#include <atomic>

class SimPaths : public Paths {
public:
    explicit SimPaths(std::string root) : root_(std::move(root)) {}
    std::string map(std::string_view devicePath) const override
    {
        return root_ + std::string(devicePath);
    }
    std::string imagesDir() const override { return root_; }
    bool isMountPoint(std::string_view devicePath) const override
    {
        if (devicePath == "/") return true;
        return devicePath == "/opt/set" && setPartition_.load();
    }
    // False: /opt/set is a plain directory of the root file system (an image without
    // the partition).
    void setSetPartition(bool mounted) { setPartition_ = mounted; }
    const std::string& root() const { return root_; }

private:
    std::string root_;
    std::atomic<bool> setPartition_{true};
};
