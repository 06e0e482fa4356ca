// The controller as it runs in the amplifier: device backends, no environment. It takes
// --version and --help (both exit without touching the hardware) and --device; any other
// argument is refused. It remounts file systems and can reboot the machine when asked
// remotely, so on a machine that is not the amplifier's Raspberry Pi it runs only when
// told so with --device (the PC has tarvik-sim).
#include "app/Main.h"
#include "app/Service.h"
#include "core/Works.h"
#include "platform/Platform.h"
#include "platform/device/FbDev.h"
#include "platform/device/GpioBcm.h"
#include "platform/device/NetPosix.h"
#include "platform/device/PathsDevice.h"
#include "platform/device/PcmAlsa.h"
#include "platform/device/SerialTermios.h"
#include "platform/device/ShellDevice.h"
#include "platform/device/UsbHostLibusb.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: tarvik [--device]\n"
                 "       tarvik --version | --help\n"
                 "The controller of the Tarvik amplifier, as the tarvik service starts it on the\n"
                 "amplifier's Raspberry Pi (no arguments). It drives the hardware directly:\n"
                 "framebuffer, GPIO, serial ports; it remounts / and /opt and may reboot.\n"
                 "  --device    run even though this machine does not look like the amplifier\n"
                 "  --version   print the version line and exit\n"
                 "  --help      print this text and exit\n"
                 "On a PC run the controller on simulated hardware instead: tarvik-sim --root DIR\n"
                 "(scripts/run-sim.sh builds and starts it).\n");
}

// The amplifier's controller is a Raspberry Pi: its device tree names the model.
bool looksLikeTheDevice()
{
    std::ifstream in("/proc/device-tree/model");
    std::string model;
    std::getline(in, model, '\0');
    return model.rfind("Raspberry Pi", 0) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    bool device = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Tarvik version %s\n", kVersion);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--device") == 0) {
            device = true;
            continue;
        }
        std::fprintf(stderr, "tarvik: unknown argument '%s'\n", argv[i]);
        usage(stderr);
        return 2;
    }
    if (!device && !looksLikeTheDevice()) {
        std::fprintf(stderr,
                     "tarvik: this machine is not the amplifier's Raspberry Pi (/proc/device-tree/model does not name "
                     "one); tarvik drives the hardware and remounts file systems, so it does not start here.\n"
                     "tarvik: on a PC use tarvik-sim --root DIR (or scripts/run-sim.sh); tarvik --device starts it "
                     "anyway.\n");
        return 2;
    }
    BlockStopSignal();  // before any thread: SIGTERM is taken by the start-up routine
    PathsDevice paths;
    ShellDevice shell;
    FbDev fb(paths, shell);
    GpioBcm gpio;
    SerialTermios serial;
    PcmAlsa pcm;
    Platform platform;
    platform.paths = &paths;
    platform.shell = &shell;
    platform.fb = &fb;
    platform.gpio = &gpio;
    platform.serial = &serial;
    platform.pcm = &pcm;
    NetPosix net;
    platform.net = &net;
    platform.usb = [] { return std::unique_ptr<UsbHost>(new UsbHostLibusb); };
    return Main(platform);
}
