// Runs the shell commands of the system image (mount, rm, reboot, ifup/ifdown,
// lsusb, scripts...). Entered from every thread.
#pragma once
#include <string>

class Shell {
public:
    virtual ~Shell() = default;
    // Runs the command and returns its exit status (0 = success, like system()).
    virtual int run(const std::string& command) = 0;
    // Runs the command and collects its standard output (like popen()).
    // Returns the exit status, or -1 when the command could not be started.
    virtual int capture(const std::string& command, std::string& output) = 0;
};
