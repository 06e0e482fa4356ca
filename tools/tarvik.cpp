// The controller as it runs in the amplifier: device backends, no environment. The one
// argument it knows is --version (for packaging and service checks): it prints the
// version line and exits without touching the hardware; anything else is ignored.
#include "app/Main.h"
#include "app/Service.h"
#include "core/Works.h"
#include "platform/Platform.h"
#include "platform/device/FbDev.h"
#include "platform/device/GpioBcm.h"
#include "platform/device/PathsDevice.h"
#include "platform/device/PcmAlsa.h"
#include "platform/device/SerialTermios.h"
#include "platform/device/ShellDevice.h"
#include "platform/device/UsbHostLibusb.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("Tarvik version %s\n", kVersion);
        return 0;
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
    platform.usb = [] { return std::unique_ptr<UsbHost>(new UsbHostLibusb); };
    return Main(platform);
}
