// The controller as it runs in the amplifier: device backends, no arguments.
#include "app/Main.h"
#include "platform/Platform.h"
#include "platform/device/FbDev.h"
#include "platform/device/PathsDevice.h"
#include "platform/device/ShellDevice.h"
#include "platform/device/UsbHostLibusb.h"

int main()
{
    PathsDevice paths;
    ShellDevice shell;
    FbDev fb(paths, shell);
    Platform platform;
    platform.paths = &paths;
    platform.shell = &shell;
    platform.fb = &fb;
    platform.usb = [] { return std::unique_ptr<UsbHost>(new UsbHostLibusb); };
    return Main(platform);
}
