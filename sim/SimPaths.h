// Simulated backend of Paths: every device path lives below the sandbox root.
#pragma once
#include "platform/Paths.h"

class SimPaths : public Paths {
public:
    explicit SimPaths(std::string root) : root_(std::move(root)) {}
    std::string map(std::string_view devicePath) const override
    {
        return root_ + std::string(devicePath);
    }
    std::string imagesDir() const override { return root_; }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};
