// The handle that carries the platform seams to the controller; filled by the
// program's main() (device or simulated) and reached by every thread through works.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>

class FbDevice;
class Net;
class Gpio;
class Paths;
class Pcm;
class SerialPorts;
class Shell;
class UsbHost;
struct Works;

struct Platform {
    Paths* paths = nullptr;
    Shell* shell = nullptr;
    FbDevice* fb = nullptr;  // the panel's framebuffer
    Gpio* gpio = nullptr;    // the front-panel thread's GPIO block
    SerialPorts* serial = nullptr;  // the serial lines of the links
    Pcm* pcm = nullptr;             // the codec's capture and playback streams
    Net* net = nullptr;      // TCP sockets (the remote server); nullptr: the system's own
    // A new USB host (its own library context) for each user: the spectrum feed and
    // the readiness probe run on different threads. Empty: no USB on this platform.
    std::function<std::unique_ptr<UsbHost>()> usb;
    bool simulated = false;
    // The remote server's port for this run instead of the TcpPort setting (tarvik-sim
    // --tcp-port; 0 lets the system pick one); -1 keeps the setting.
    int tcpPortOverride = -1;
    // The same for the TLS port (tarvik-sim --tls-port).
    int tlsPortOverride = -1;
    // Set by Main once the shared record exists, cleared before it is destroyed;
    // lets a simulator or scenario runner reach the running controller.
    std::atomic<Works*> works{nullptr};
    // Where syslog lines are also appended (the simulator's log/syslog.txt); empty = syslog only.
    std::string syslogCopy;
    // Simulator only (tarvik-sim --fast-start): when set, the start-up countdown ends as
    // soon as this returns true instead of after its full length. The device leaves it empty.
    std::function<bool()> startReady;
    // Why the controller ended, set by Main before it returns (its status says what follows).
    std::string endReason;
};
