// The simulator's sandbox: a directory that stands for the device's file-system
// root, with the simulated platform seams over it. Used by tarvik-sim and by tests.
#pragma once
#include "platform/Platform.h"
#include "sim/SimPaths.h"
#include "sim/SimShell.h"

#include <memory>
#include <string>

class SimSandbox {
public:
    // Creates root and its tree when missing; existing settings are kept.
    // The run's logs (log/syslog.txt, log/shell.txt) start empty.
    explicit SimSandbox(const std::string& root);
    ~SimSandbox();

    Platform& platform() { return platform_; }
    SimPaths& paths() { return *paths_; }
    SimShell& shell() { return *shell_; }
    const std::string& root() const { return root_; }
    // root + device path
    std::string file(const std::string& devicePath) const { return root_ + devicePath; }

private:
    std::string root_;
    std::unique_ptr<SimPaths> paths_;
    std::unique_ptr<SimShell> shell_;
    Platform platform_;
};

// Creates the directory and its parents (like mkdir -p); true on success.
bool makeDirs(const std::string& path);
