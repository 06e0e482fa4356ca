// Runs the shell commands of the system image (mount, rm, reboot, ifup/ifdown,
// lsusb, scripts...). Entered from every thread.
#pragma once
#include <functional>
#include <string>

class Shell {
public:
    virtual ~Shell() = default;
    // Runs the command and returns its exit status (0 = success, like system()).
    virtual int run(const std::string& command) = 0;
    // Runs the command and collects its standard output (like popen()).
    // Returns the exit status, or -1 when the command could not be started.
    virtual int capture(const std::string& command, std::string& output) = 0;

    // Called with the program's name when the shell could not find it (status 127).
    // Set by the start-up routine before any thread runs, cleared after the last ends.
    void onMissing(std::function<void(const std::string& program)> fn) { missing_ = std::move(fn); }

protected:
    // For a backend: hands status on, reporting the command's program when it is 127.
    int reportIfMissing(const std::string& command, int status) const
    {
        if (status != 127 || !missing_) return status;
        std::size_t from = command.find_first_not_of(" \t");
        std::size_t to = from == std::string::npos ? from : command.find_first_of(" \t;|&<>", from);
        missing_(from == std::string::npos ? std::string() : command.substr(from, to - from));
        return status;
    }

private:
    std::function<void(const std::string&)> missing_;
};
