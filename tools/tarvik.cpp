// The controller as it runs in the amplifier: device backends, no arguments.
#include "app/Main.h"
#include "platform/Platform.h"
#include "platform/device/FbDev.h"
#include "platform/device/GpioBcm.h"
#include "platform/device/PathsDevice.h"
#include "platform/device/ShellDevice.h"

int main()
{
    PathsDevice paths;
    ShellDevice shell;
    FbDev fb(paths, shell);
    GpioBcm gpio;
    Platform platform;
    platform.paths = &paths;
    platform.shell = &shell;
    platform.fb = &fb;
    platform.gpio = &gpio;
    return Main(platform);
}
