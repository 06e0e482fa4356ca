// The simulator's sandbox: a directory that stands for the device's file-system
// root, with the simulated platform seams over it. Used by tarvik-sim and by tests.
#pragma once
#include "platform/Platform.h"
#include "platform/device/PcmAlsa.h"
#include "platform/device/SerialTermios.h"
#include "platform/Net.h"
#include "sim/SimFb.h"
#include "sim/SimGpio.h"
#include "sim/SimPaths.h"
#include "sim/SimShell.h"
#include "sim/SimUsbHost.h"

#include <memory>
#include <string>

class SimSandbox {
public:
    // Creates root and its tree when missing; existing settings are kept.
    // The run's logs (log/syslog.txt, log/shell.txt) start empty. The fonts are linked
    // in from the system's font packages and the page images copied in; the simulated
    // screen is saved as <root>/screen.png; the simulated panel (gpio) writes its trace
    // to log/panel-trace.txt.
    explicit SimSandbox(const std::string& root, SimGpioConfig gpio = {});
    ~SimSandbox();

    Platform& platform() { return platform_; }
    SimPaths& paths() { return *paths_; }
    SimShell& shell() { return *shell_; }
    SimFb& fb() { return *fb_; }
    SimGpio& gpio() { return *gpio_; }
    SimUsbBus& usb() { return *usb_; }
    // The serial lines and the sound streams are the device's own: the simulated peers
    // sit behind real pseudo-terminals and the simulated codec is an ALSA plugin.
    SerialTermios& serial() { return serial_; }
    PcmAlsa& pcm() { return pcm_; }
    const std::string& root() const { return root_; }
    // root + device path
    std::string file(const std::string& devicePath) const { return root_ + devicePath; }

private:
    std::string root_;
    std::unique_ptr<SimPaths> paths_;
    std::unique_ptr<SimShell> shell_;
    std::unique_ptr<Net> net_;
    std::unique_ptr<SimFb> fb_;
    std::unique_ptr<SimGpio> gpio_;
    std::unique_ptr<SimUsbBus> usb_;
    SerialTermios serial_;
    PcmAlsa pcm_;
    Platform platform_;
};

// The names of the page images every program build generates.
extern const char* const kPageNames[9];
// Where the generated page images are found: beside the running program (pages/ or
// the program's own directory), else in the build tree.
std::string findPagesDir();

// Creates the directory and its parents (like mkdir -p); true on success.
bool makeDirs(const std::string& path);
