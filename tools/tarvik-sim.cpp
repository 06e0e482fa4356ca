// tarvik-sim: the controller on simulated hardware in a sandbox directory.
//   tarvik-sim --root DIR [--seconds N] [--script FILE] [amplifier and panel options]
#include "core/Log.h"
#include "app/Main.h"
#include "app/Service.h"
#include "core/Works.h"
#include "sim/HttpPanel.h"
#include "sim/Scenario.h"
#include "sim/SimAmp.h"
#include "sim/SimGpio.h"
#include "sim/SimCat.h"
#include "sim/SimDataLink.h"
#include "sim/SimFt817.h"
#include "sim/SimKeyboard.h"
#include "sim/SimOptions.h"
#include "sim/SimSandbox.h"
#include "sim/SimStation.h"
#include "sim/alsa/SimCodec.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Shared by --help, an option at the end of the line that lacks its value, and an unknown option,
// so the text goes to standard error even when it was asked for. The string is itself the printf
// format and no arguments follow it: a percent sign added here has to be doubled.
void usage()
{
    std::fprintf(stderr,
                 "usage: tarvik-sim --root DIR [--seconds N]\n"
                 "  [--peer amp=PATH]          use the terminal PATH instead of the simulated amplifier\n"
                 "  [--peer datalink=PATH]     ... instead of the simulated data link (SerPort)\n"
                 "  [--peer cat=PATH]          ... instead of the simulated CAT ports (ttyUSB0)\n"
                 "  [--mode NAME]              the transceiver's mode (LSB USB CW CWR AM FM DIG PKT; DATA = DIG)\n"
                 "  [--peer ft817=PATH]        use the terminal PATH instead of the simulated FT-817\n"
                 "  [--usb-tone HZ,DBFS]...    tones of the transceiver's USB I/Q stream (offset from the centre)\n"
                 "  [--usb-noise DBFS] [--no-usb-transceiver]\n"
                 "  [--power-class 60|120]     amplifier model (default 120)\n"
                 "  [--region EU|USA]          amplifier variant (default EU)\n"
                 "  [--freq HZ] [--mode NAME] [--drive W] [--tx] [--load R,X]\n"
                 "                             transceiver carrier, drive, keyed from the start, fixed load\n"
                 "  [--amp-drop P] [--amp-bad-crc P] [--amp-lower-crc P] [--amp-garbage P] [--amp-reject P]\n"
                 "                             fault rates of the amplifier's replies (0..1)\n"
                 "  [--amp-seed N]\n"
                 "  [--script FILE]            run the scenario script (exit 2: refused, 3: failed)\n"
                 "  [--codec-in WAV] [--codec-out WAV]  the codec's captured audio and its played output\n"
                 "                             (default: silence in, <root>/log/codec-out.wav out)\n"
                 "  [--panel-absent] [--panel-bit-errors P] [--panel-bounce MS] [--no-gpio]\n"
                 "                             front-panel faults: no panel controller, reply bit errors,\n"
                 "                             bouncing contacts, GPIO block not available\n"
                 "  [--tcp-port N]             remote server port for this run (0: a free one, printed;\n"
                 "                             default: the TcpPort setting, a free one without it)\n"
                 "  [--tls-port N]             the same for the TLS port (TlsPort)\n"
                 "  [--amp-lenient]            accept loose frames the real microcontroller refuses\n"
                 "  [--amp-raise S:prot=HEX|att=N|b2=0|1]...  the amplifier raises a condition S s after start\n"
                 "  [--plant-tolerance F]      tuner components off nominal by up to +-F, with strays\n"
                 "  [--http PORT]              serve the virtual front panel on 127.0.0.1:PORT (0: a free one, printed)\n"
                 "  [--no-keyboard] [--keyboard-after MS]\n"
                 "                             service keyboard: not plugged in, or plugged in MS after start\n"
                 "  [--set-plain-dir]          /opt/set is a plain directory, not a partition of its own\n"
                 "  [--shell-fail TEXT=STATUS]... shell commands containing TEXT end with STATUS\n"
                 "  [--panel-stall S]          the front-panel thread hangs S s after the block is opened\n"
                 "  [--shell-hang TEXT:N]      the Nth shell command containing TEXT never returns\n"
                 "  [--shell-missing NAME]...  the image lacks the program NAME (the shell answers 127)\n"
                 "  [--fast-start]             end the start-up countdown as soon as the simulated amplifier\n"
                 "                             has answered the start-up queries and the first frequency poll\n"
                 "                             (with --peer amp the countdown runs its full length)\n"
                 "  [--verbose]                the controller's diagnostics on standard error\n"
                 "                             (default: <root>/log/console.txt; errors show on both)\n"
                 "Ctrl-C ends the run the normal way; a second Ctrl-C ends it at once.\n");
}

// Ctrl-C ends the run the normal way (closing screen, threads joined); a second one
// ends the process at once.
// Read by the run's watcher thread: an atomic (lock-free, so safe in a signal handler),
// not a volatile flag, which is no synchronisation between threads.
std::atomic<int> interrupted{0};
// An atomic that used a lock inside could deadlock if the signal arrived while the interrupted
// thread held that lock, so a platform without lock-free int atomics fails to build here.
static_assert(std::atomic<int>::is_always_lock_free);
// Only records the request. The stopper thread in main polls the flag and does the actual ending,
// since hardly anything else may be called from a signal handler.
void onInterrupt(int) { interrupted.store(1); }

// Puts the working directory in front of a relative path, so that the printed paths can be used
// from another directory. Nothing is resolved or checked: "./sandbox" in /tmp/x becomes
// "/tmp/x/./sandbox", which names the same place.
std::string absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    // Without a working directory the path is returned relative as given; it is only used for
    // display.
    if (!::getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

// The remote client beside this program (as the build leaves them), else its name.
std::string remoteClient()
{
    char self[4096];
    // readlink writes no terminating zero, so the string below is built from the returned length n
    // and must not be read as a C string.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "tarvik-remote";
    std::string dir(self, static_cast<std::size_t>(n));
    // Keeps the slash: "/opt/b/tarvik-sim" gives "/opt/b/", to which the client's name is appended
    // directly.
    dir = dir.substr(0, dir.rfind('/') + 1);
    std::string client = dir + "tarvik-remote";
    // The bare name leaves it to the user's shell to find the client on its PATH when no
    // executable copy lies beside this program.
    return ::access(client.c_str(), X_OK) == 0 ? client : "tarvik-remote";
}

// What a new user needs: where the screen is, where the files are, how to reach the
// remote server and how to stop. Printed once the remote server listens (or has had
// ample time to), before the run's other output on the terminal.
void announce(const std::string& root, int httpPort, int remotePort, bool verbose, double seconds)
{
    // Made absolute because the printed command and paths may be pasted into a shell that stands
    // in another directory.
    std::string r = absolute(root);
    // The whole text is gathered in one string and written by a single fputs, so that another
    // thread's message through stderr cannot land between its lines.
    std::string out = "tarvik-sim: the controller runs on simulated hardware\n";
    if (httpPort > 0)
        out += "  virtual front panel  http://127.0.0.1:" + std::to_string(httpPort) + "/\n";
    else
        out += "  virtual front panel  off (--http PORT serves it; 0 takes a free port)\n";
    out += "  sandbox              " + r + "/\n";
    out += "    settings           " + r + "/opt/set/setup.txt\n";
    out += "    log                " + r + "/log/syslog.txt\n";
    out += std::string("    diagnostics        ") + (verbose ? "this terminal (--verbose)\n" : r + "/log/console.txt (--verbose: this terminal)\n");
    out += "    screen             " + r + "/screen.png\n";
    // The port is 0 when the stopper thread gave up waiting for the server; the user is then sent
    // to the log instead of being given a command that cannot connect.
    if (remotePort > 0) {
        out += "  remote server        127.0.0.1:" + std::to_string(remotePort) + "\n";
        out += "  passphrase           the Passphrase line of " + r + "/opt/set/setup.txt\n";
        // The command reads the passphrase out of setup.txt when it is run, so the passphrase
        // itself does not appear on the terminal. The file's path stands in single quotes, which
        // lets the root contain spaces.
        out += "  remote client        " + remoteClient() + " --host 127.0.0.1 --port " + std::to_string(remotePort) +
               " --passphrase \"$(sed -n 's/^Passphrase: //p' '" + r + "/opt/set/setup.txt')\" --status\n";
    } else {
        out += "  remote server        not listening (see " + r + "/log/syslog.txt)\n";
    }
    // A negative time means no limit. The cast drops the fraction in the display only: 2.5 is
    // shown as 2 s, while the stopper thread still counts 2500 ms.
    if (seconds >= 0)
        out += "  stop                 after " + std::to_string(static_cast<long>(seconds)) + " s, or Ctrl-C\n";
    else
        out += "  stop                 Ctrl-C (the closing screen, then the end)\n";
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

// True when the settings file has a line starting with key.
bool settingsHave(const std::string& path, const std::string& key)
{
    // A file that cannot be opened yields no lines, so the answer is then false, the same as for a
    // file without the key.
    std::ifstream in(path);
    // rfind with position 0 tests the start of the line alone. Callers pass the colon with the
    // key, so "TcpPort:" does not match a longer name that begins alike, and an indented line does
    // not count either.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return true;
    return false;
}
}  // namespace

// Reads the options, builds the sandbox and the simulated peers, and then runs the controller in
// this thread through Main until it ends. Helper threads plug in the keyboard, play the script and
// stop the run; they are ended before the simulators they use. Returns the controller's status, 2
// for a refused option or script, or 3 when the scenario failed.
int main(int argc, char** argv)
{
    // Before the simulators' threads: SIGTERM stops the controller as on the device.
    BlockStopSignal();
    std::string root;
    std::string ampPeer, dataLinkPeer, catPeer;
    // Goes into the station's initial state, while rigMode goes to the simulated FT-817. A --mode
    // option sets both, so the two start out alike.
    std::string mode = "USB";
    std::string ft817Peer;
    std::string rigMode = "USB";
    std::vector<SimUsbTone> usbTones;
    double usbNoise = -110;
    bool usbTransceiver = true;
    // Negative stands for no time limit; 0 is a real limit and ends the run as soon as the
    // controller's Works exist.
    double seconds = -1;
    SimAmpConfig amp;
    SimGpioConfig panel;
    std::string scriptPath;
    // -1 means that the option was not given, which has to stay distinct from 0, the request for a
    // free port. tlsPort and httpPort use the same convention.
    int tcpPort = -1;
    int tlsPort = -1;
    SimCodecConfig codec;
    bool keyboardOn = true;
    int httpPort = -1;
    int keyboardAfterMs = 0;
    bool fastStart = false;
    bool verbose = false;
    bool setPartition = true;
    std::vector<std::pair<std::string, int>> shellFails;
    std::string hangText;
    int hangNth = 0;
    std::vector<std::string> shellMissing;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and advances the loop's own index, so the loop does not see it
        // again as an option. Each call consumes one argument: call it once per value and keep the
        // result if it is needed twice.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        // A value refused: the option, what it wants and what it got; exit 2.
        auto refuse = [&](const std::string& what, const char* got) {
            // Ends the process on the spot, so callers need no return after it. That works because
            // no simulator or thread has been started while the options are read.
            std::fprintf(stderr, "tarvik-sim: %s wants %s, not '%s'\n", a.c_str(), what.c_str(), got);
            std::exit(2);
        };
        // Fetches the value itself, so it must not follow a call of value() for the same option.
        // The bounds are handed to simopt::numberIn, and a refusal prints the text in what, which
        // has to be kept in step with lo and hi.
        auto wantNumber = [&](double lo, double hi, const std::string& what) {
            const char* v = value();
            double d = 0;
            if (!simopt::numberIn(v, lo, hi, d)) refuse(what, v);
            return d;
        };
        auto wantInteger = [&](long lo, long hi, const std::string& what) {
            const char* v = value();
            long n = 0;
            if (!simopt::integerIn(v, lo, hi, n)) refuse(what, v);
            return n;
        };
        if (a == "--root") {
            root = value();
            if (root.empty()) refuse("a directory", "");
        } else if (a == "--seconds") {
            seconds = wantNumber(0, 1e7, "a number of seconds 0..10000000");
        } else if (a == "--peer") {
            std::string v = value();
            // The number given to substr is the length of the prefix just matched: 4 for "amp=", 9
            // for "datalink=", 6 for "ft817=". The rest is taken as the path unchanged, further
            // equals signs included.
            if (v.rfind("amp=", 0) == 0) {
                ampPeer = v.substr(4);
            } else if (v.rfind("datalink=", 0) == 0) {
                dataLinkPeer = v.substr(9);
            } else if (v.rfind("cat=", 0) == 0) {
                catPeer = v.substr(4);
            } else if (v.rfind("ft817=", 0) == 0) {
                ft817Peer = v.substr(6);
            } else if (v.find('=') == std::string::npos) {
                // Two different mistakes are told apart: a value without any equals sign is
                // malformed, while one with an unknown name before it gets the message below.
                std::fprintf(stderr, "tarvik-sim: --peer needs NAME=PATH\n");
                return 2;
            } else {
                std::fprintf(stderr, "tarvik-sim: no simulator for peer %s yet\n", v.c_str());
                return 2;
            }
        } else if (a == "--usb-tone") {
            SimUsbTone t;
            const char* v = value();
            // The pair is parsed first and then held against both ranges; "1000,-40" is accepted,
            // "1000,3" is refused because levels above 0 dBFS are not allowed.
            if (!simopt::pair(v, t.offsetHz, t.dbfs) || std::fabs(t.offsetHz) > 96000 || t.dbfs < simopt::kDbfsMin ||
                t.dbfs > 0)
                refuse("HZ,DBFS (offset -96000..96000 Hz, level -200..0 dBFS)", v);
            // The option may be repeated and each use adds one tone.
            usbTones.push_back(t);
        } else if (a == "--usb-noise") {
            usbNoise = wantNumber(simopt::kDbfsMin, 0, "a level in dBFS, -200..0");
        } else if (a == "--no-usb-transceiver") {
            usbTransceiver = false;
        } else if (a == "--plant-tolerance") {
            const char* v = value();
            // The second test shuts out the upper end itself: 0.49 passes, 0.5 is refused.
            if (!simopt::numberIn(v, 0, 0.5, amp.plantTolerance) || amp.plantTolerance >= 0.5)
                refuse("a fraction 0..0.5", v);
        } else if (a == "--codec-in") {
            codec.captureWav = value();
        } else if (a == "--codec-out") {
            codec.playbackWav = value();
        } else if (a == "--script") {
            scriptPath = value();
        } else if (a == "--panel-absent") {
            panel.panelAbsent = true;
        } else if (a == "--panel-bit-errors") {
            panel.bitErrorRate = wantNumber(0, 1, "a rate 0..1");
        } else if (a == "--panel-bounce") {
            panel.bounceMs = static_cast<int>(wantInteger(0, 1000, "a time in ms, 0..1000"));
        } else if (a == "--no-gpio") {
            panel.openFails = true;
        } else if (a == "--tcp-port") {
            tcpPort = static_cast<int>(wantInteger(0, 65535, "a port 0..65535 (0: a free one)"));
        } else if (a == "--tls-port") {
            tlsPort = static_cast<int>(wantInteger(0, 65535, "a port 0..65535 (0: a free one)"));
        } else if (std::string err; int r = ParseSimAmpOption(a, value, amp, err)) {
            // Three outcomes: a negative result is a refused value explained in err, a positive
            // one means the option was taken, and 0 lets the chain go on to the options below. An
            // option added below is therefore reached only if ParseSimAmpOption does not claim its
            // name.
            if (r < 0) {
                std::fprintf(stderr, "tarvik-sim: %s\n", err.c_str());
                return 2;
            }
        } else if (a == "--http") {
            httpPort = static_cast<int>(wantInteger(0, 65535, "a port 0..65535 (0: a free one)"));
        } else if (a == "--no-keyboard") {
            keyboardOn = false;
        } else if (a == "--keyboard-after") {
            keyboardAfterMs = static_cast<int>(wantInteger(0, 3600000, "a time in ms, 0..3600000"));
        } else if (a == "--set-plain-dir") {
            setPartition = false;
        } else if (a == "--shell-fail") {
            std::string v = value();
            // Split at the last equals sign, because the command text may contain some of its own:
            // "mount -o a=b=32" means the text "mount -o a=b" and the status 32.
            std::size_t eq = v.rfind('=');
            char* end = nullptr;
            long status = eq == std::string::npos ? -1 : std::strtol(v.c_str() + eq + 1, &end, 10);
            // Without an equals sign end stays null and status is -1. "x=" parses as 0 and falls
            // to the lower limit, "x=5a" is caught by the character left at end, and "=5" by the
            // empty text, which would match any command.
            if (eq == std::string::npos || eq == 0 || !end || *end || status < 1 || status > 255) {
                std::fprintf(stderr, "tarvik-sim: --shell-fail TEXT=STATUS (1..255)\n");
                return 2;
            }
            shellFails.emplace_back(v.substr(0, eq), static_cast<int>(status));
        } else if (a == "--panel-stall") {
            panel.stallAfterS = std::atof(value());
        } else if (a == "--shell-hang") {
            std::string v = value();
            // The last colon divides text and count, so the text may hold colons: "a:b:2" hangs
            // the second command containing "a:b". Unlike --shell-fail, a repeated option replaces
            // the earlier one.
            std::size_t colon = v.rfind(':');
            // atoi gives 0 for text that is no number, and the test for N below 1 then refuses it
            // together with a real 0.
            hangNth = colon == std::string::npos ? 0 : std::atoi(v.c_str() + colon + 1);
            if (colon == std::string::npos || colon == 0 || hangNth < 1) {
                std::fprintf(stderr, "tarvik-sim: --shell-hang TEXT:N (N >= 1)\n");
                return 2;
            }
            hangText = v.substr(0, colon);
        } else if (a == "--shell-missing") {
            shellMissing.emplace_back(value());
        } else if (a == "--fast-start") {
            fastStart = true;
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "tarvik-sim: unknown option %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    if (root.empty()) {
        std::fprintf(stderr, "tarvik-sim: --root DIR is required: the sandbox directory that stands for the device's "
                             "file system (made when missing; scripts/run-sim.sh uses ./sandbox)\n"
                             "tarvik-sim --help lists the options\n");
        return 2;
    }
    // An empty mode means that none was given, and both defaults stay at USB.
    if (!amp.mode.empty()) mode = rigMode = amp.mode;
    // A script is checked whole before anything starts.
    Scenario scenario;
    if (!scriptPath.empty()) {
        std::string error;
        if (!LoadScenario(scriptPath, scenario, error)) {
            std::fprintf(stderr, "tarvik-sim: script %s: %s\n", scriptPath.c_str(), error.c_str());
            return 2;
        }
    }
    // Has to come before the sandbox is built, since the panel configuration is handed to its
    // constructor: the front panel and the amplifier then agree on the power class.
    panel.powerClass = amp.powerClass;
    // Declared ahead of the simulators, the keyboard and the web panel, so it is destroyed after
    // them. They hold pointers into it, and platform below is a reference to a part of it.
    SimSandbox sandbox(root, panel);
    // The controller's diagnostics go to a file unless asked for on the terminal.
    if (!verbose) {
        std::string console = sandbox.file("/log/console.txt");
        // Opened for writing and closed at once to empty the file, so that it does not begin with
        // the diagnostics of an earlier run.
        if (FILE* f = std::fopen(console.c_str(), "w")) std::fclose(f);
        logSetConsoleFile(console);
    }
    Platform& platform = sandbox.platform();
    // Still -1 when the option was not given; the check of the settings file further down then
    // decides between leaving it so and asking for a free port.
    platform.tcpPortOverride = tcpPort;
    sandbox.paths().setSetPartition(setPartition);
    for (const auto& [text, status] : shellFails) sandbox.shell().failCommandsContaining(text, status);
    if (hangNth > 0) sandbox.shell().hangCommandContaining(hangText, hangNth);
    for (const std::string& name : shellMissing) sandbox.shell().missingCommand(name);
    // Without a TcpPort in the sandbox's settings the remote server takes a free port
    // (printed), so that simulators running side by side do not meet on the default one.
    if (tcpPort < 0 && !settingsHave(sandbox.file("/opt/set/setup.txt"), "TcpPort:")) platform.tcpPortOverride = 0;
    platform.tlsPortOverride = tlsPort;
    // The same rule as for the TCP port: an explicit --tls-port wins, then a TlsPort line in the
    // settings, and only without both is a free port taken.
    if (tlsPort < 0 && !settingsHave(sandbox.file("/opt/set/setup.txt"), "TlsPort:")) platform.tlsPortOverride = 0;
    // Called only when tones were given, so that an empty list does not replace the tones the
    // simulated stream starts with.
    if (!usbTones.empty()) sandbox.usb().setTones(usbTones);
    sandbox.usb().setNoiseDbfs(usbNoise);
    sandbox.usb().setTransceiverPresent(usbTransceiver);
    // The controller's sound devices are the paced simulated codec.
    SimCodecSetAbsent(sandbox.root(), false);
    UseSimCodecConfig(WriteSimCodecConfig(sandbox.root(), codec));

    // The amplifier port LinPort (/dev/ttyAMA0) is a link to the simulated
    // microcontroller's pty, or to the outside peer given with --peer amp=PATH.
    std::string ampLink = sandbox.file("/dev/ttyAMA0");
    std::string tracePath = sandbox.file("/log/amp-trace.txt");
    // Empties the trace of an earlier run. With an outside amplifier no SimAmp is made to write to
    // it, and the file does not show old frames as if they were new.
    if (FILE* f = std::fopen(tracePath.c_str(), "w")) std::fclose(f);
    // One station behind every simulated peer: the amplifier's plant follows it.
    SimStationState initial;
    initial.freqHz = initial.freqBHz = amp.freqHz;
    initial.driveW = amp.driveW;
    initial.keyed = amp.keyed;
    initial.mode = mode;
    // The data link, CAT, FT-817 and amplifier simulators all get a pointer to this one object, so
    // it has to be declared before them and outlive them.
    SimStation station(initial);
    // Must be set before SimAmp is constructed from amp further down, or the amplifier would be
    // built without the shared station.
    amp.station = &station;

    // The data link at SerPort's default (/dev/ZANTSER), the CAT ports as ttyUSB0 (the
    // transceiver) and ttyUSB1 (another device); --peer puts an outside terminal there.
    std::string dataLinkLink = sandbox.file("/dev/ZANTSER");
    ::unlink(dataLinkLink.c_str());
    // Stays null when an outside terminal takes its place. The script's targets then carry a null
    // pointer, and the shutdown at the end skips it; simCat, simAmp and simFt817 follow the same
    // pattern.
    std::unique_ptr<SimDataLink> simDataLink;
    if (!dataLinkPeer.empty()) {
        // symlink does not look at its target, so a mistyped terminal path is not reported here.
        // It does fail if the name already exists, which is why the old link is removed first.
        if (::symlink(dataLinkPeer.c_str(), dataLinkLink.c_str()) != 0)
            std::fprintf(stderr, "tarvik-sim: cannot link %s to %s\n", dataLinkLink.c_str(), dataLinkPeer.c_str());
    } else {
        SimDataLinkConfig dl;
        dl.station = &station;
        dl.linkPath = dataLinkLink;
        dl.tracePath = sandbox.file("/log/datalink-trace.txt");
        simDataLink = std::make_unique<SimDataLink>(dl);
        if (!simDataLink->start()) std::fprintf(stderr, "tarvik-sim: no pseudo-terminal for the data link\n");
    }
    std::unique_ptr<SimCat> simCat;
    // Both names are removed even with an outside CAT terminal, which replaces ttyUSB0 alone; a
    // ttyUSB1 from an earlier run would otherwise still be found.
    for (const char* n : {"/dev/ttyUSB0", "/dev/ttyUSB1"}) ::unlink(sandbox.file(n).c_str());
    if (!catPeer.empty()) {
        if (::symlink(catPeer.c_str(), sandbox.file("/dev/ttyUSB0").c_str()) != 0)
            std::fprintf(stderr, "tarvik-sim: cannot link ttyUSB0 to %s\n", catPeer.c_str());
    } else {
        SimCatConfig cc;
        cc.station = &station;
        cc.devDir = sandbox.file("/dev");
        cc.ports = {SimCatKind::Oxa, SimCatKind::Other};
        cc.tracePath = sandbox.file("/log/cat-trace.txt");
        simCat = std::make_unique<SimCat>(cc);
        if (!simCat->start()) std::fprintf(stderr, "tarvik-sim: no pseudo-terminals for the CAT ports\n");
    }
    // The transceiver and its codec on the USB bus, as lsusb lists them.
    sandbox.shell().setAnswer("lsusb|grep 0d8c:01af", "1\n");
    // The codec's line carries the same 0d8c:01af that the grep above looks for; change the two
    // answers together.
    sandbox.shell().setAnswer("lsusb", "Bus 001 Device 002: ID 1209:0a5a Tarvik OXA transceiver\n"
                                       "Bus 001 Device 003: ID 0d8c:01af C-Media Electronics, Inc. USB Audio\n");

    std::unique_ptr<SimAmp> simAmp;
    ::unlink(ampLink.c_str());
    if (!ampPeer.empty()) {
        if (::symlink(ampPeer.c_str(), ampLink.c_str()) != 0)
            std::fprintf(stderr, "tarvik-sim: cannot link %s to %s\n", ampLink.c_str(), ampPeer.c_str());
    } else {
        amp.linkPath = ampLink;
        amp.tracePath = tracePath;
        simAmp = std::make_unique<SimAmp>(amp);
        if (!simAmp->start()) std::fprintf(stderr, "tarvik-sim: no pseudo-terminal for the amplifier\n");
    }
    // The device's countdown gives the microcontroller time to come up and the link time
    // to work through its start-up queries; the simulated one is through once it has
    // answered the link's idle frequency poll (the queue is empty, its readings flow).
    if (fastStart && simAmp) {
        // Holds a plain pointer to the simulator, which is valid while Main runs because simAmp is
        // stopped only after Main has returned.
        platform.startReady = [amp = simAmp.get()] {
            for (const SimAmpFrame& f : amp->frames())
                if (!f.fromController && f.frame.size() >= 4 && f.frame.compare(2, 2, "FM") == 0) return true;
            return false;
        };
    }

    // 0x85 from the controller cuts the simulated unit's power: the screen is saved and
    // the traces flushed, and the process ends without the controller's shutdown.
    sandbox.gpio().onPowerOff([&sandbox] {
        // _exit runs no destructors and flushes no streams, so the screen, the trace and the stdio
        // buffers each have to be written out here by hand.
        sandbox.fb().saveNow();
        sandbox.gpio().flushTrace();
        std::fprintf(stderr, "tarvik-sim: power off by the panel controller\n");
        std::fflush(nullptr);
        ::_exit(0);
    });

    // The service keyboard: a FIFO behind a by-id link, plugged in now or later.
    SimKeyboard keyboard(sandbox.root());
    // Set once Main has returned, and polled by both the plugger and the stopper thread; without
    // it neither could be joined promptly.
    std::atomic<bool> done{false};
    std::thread plugger;
    if (keyboardOn && keyboardAfterMs <= 0) {
        if (!keyboard.plug()) std::fprintf(stderr, "tarvik-sim: cannot create the simulated keyboard\n");
    } else if (keyboardOn) {
        // Sleeps in steps of 20 ms instead of for the whole delay: with --keyboard-after 3600000 a
        // run that ends early would otherwise wait up to an hour in join.
        plugger = std::thread([&keyboard, &done, keyboardAfterMs] {
            auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(keyboardAfterMs);
            while (!done && std::chrono::steady_clock::now() < at)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!done) keyboard.plug();
        });
    }

    std::unique_ptr<HttpPanel> http;
    if (httpPort >= 0) {
        HttpPanelTargets ht;
        ht.platform = &platform;
        ht.gpio = &sandbox.gpio();
        // Null when an outside amplifier is used, so the panel has to cope without a simulated
        // one.
        ht.amp = simAmp.get();
        ht.fb = &sandbox.fb();
        ht.freqHz = amp.freqHz;
        ht.keyed = amp.keyed;
        ht.driveW = amp.driveW;
        http = std::make_unique<HttpPanel>(ht);
        if (!http->start(httpPort)) {
            // The server library keeps its reason to itself: the same bind says it.
            std::string why = "the web server did not start";
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sin.sin_port = htons(static_cast<uint16_t>(httpPort));
            // Run only after a failed start. If this bind succeeds, or no socket can be had, the
            // general text in why is kept; a port held by another program gives the system's own
            // message for that.
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) why = std::strerror(errno);
            if (fd >= 0) ::close(fd);
            std::fprintf(stderr, "tarvik-sim: cannot serve the panel on 127.0.0.1:%d: %s (--http 0 takes a free port)\n",
                         httpPort, why.c_str());
            return 2;
        }
        // Prints the port the server reports and not the option's value, which is 0 when a free
        // port was asked for.
        std::fprintf(stderr, "tarvik-sim: virtual front panel on http://127.0.0.1:%d/\n", http->port());
        std::fflush(stderr);
    }

    std::unique_ptr<ScenarioRunner> runner;
    if (!scriptPath.empty()) {
        ScenarioTargets targets;
        targets.platform = &platform;
        targets.gpio = &sandbox.gpio();
        targets.amp = simAmp.get();
        targets.fb = &sandbox.fb();
        targets.keyboard = &keyboard;
        targets.dataLink = simDataLink.get();
        targets.station = &station;
        targets.root = sandbox.root();
        // The scenario is moved into the runner and must not be used after this line.
        runner = std::make_unique<ScenarioRunner>(std::move(scenario), targets);
        // The script runs beside the controller and starts before Main is called, so its first
        // steps may meet a controller that is not up yet.
        runner->start();
    }
    // The FT-817 port CatSerialPort (/dev/ZANT817 by default): the simulated radio on a
    // pty following the one station, or the outside terminal given with --peer ft817=PATH.
    std::string ft817Link = sandbox.file("/dev/ZANT817");
    std::unique_ptr<SimFt817> simFt817;
    ::unlink(ft817Link.c_str());
    if (!ft817Peer.empty()) {
        if (::symlink(ft817Peer.c_str(), ft817Link.c_str()) != 0)
            std::fprintf(stderr, "tarvik-sim: cannot link %s to %s\n", ft817Link.c_str(), ft817Peer.c_str());
    } else {
        SimFt817Config rig;
        rig.linkPath = ft817Link;
        rig.tracePath = sandbox.file("/log/ft817-trace.txt");
        rig.freqHz = amp.freqHz;
        rig.mode = rigMode;
        rig.shared = &station;
        simFt817 = std::make_unique<SimFt817>(rig);
        if (!simFt817->start()) std::fprintf(stderr, "tarvik-sim: no pseudo-terminal for the FT-817\n");
    }

    struct sigaction sa{};
    sa.sa_handler = onInterrupt;
    // The handler is removed on its first call, so the second Ctrl-C meets the default action and
    // kills the process. SA_RESTART is not set: a blocking call interrupted by the first one may
    // return with EINTR.
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    // Ends the program the normal way (as the service keyboard's exit key does) after
    // --seconds or on Ctrl-C, and announces the run once its remote server listens.
    int httpShown = http ? http->port() : 0;
    // Variables such as root and verbose are copied, while platform and done are shared by
    // reference; both outlive the thread, which is joined before main returns.
    std::thread stopper([&platform, &done, seconds, root, httpShown, verbose] {
        using Clock = std::chrono::steady_clock;
        auto start = Clock::now();
        // Without a limit seconds is -1 and this lies in the past; it is compared only when
        // seconds is not negative.
        auto end = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        bool announced = false;
        Clock::time_point linksAt{};
        for (;;) {
            if (done) return;
            // Null until the controller has set up its Works, so it is loaded afresh in each round
            // and tested before use.
            Works* w = platform.works.load();
            if (!announced && w) {
                // The zero time point means that the links have not been seen started. The 10 s
                // count from that moment and not from the program's start, so a long start-up
                // countdown does not use them up.
                if (linksAt == Clock::time_point{} && w->ui.linksStarted.load() == 1) linksAt = Clock::now();
                int port = w->remote.wsListenPort.load();
                // A server that has not listened 10 s after the links started will not.
                if (port > 0 || (linksAt != Clock::time_point{} && Clock::now() - linksAt > std::chrono::seconds(10))) {
                    announce(root, httpShown, port, verbose, seconds);
                    announced = true;
                }
            }
            // A Ctrl-C that comes before the Works exist is not lost: the flag stays set and is
            // acted on in the first round that finds them.
            if (w && (interrupted || (seconds >= 0 && Clock::now() >= end))) {
                // Asks the controller to end; Main then returns in the main thread, which sets
                // done and joins this one.
                w->core.running = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    int status = Main(platform);
    // Must come before the joins below. When the controller ends by itself, neither Ctrl-C nor the
    // time limit would release the stopper thread.
    done = true;
    if (status == kExitRestart)
        std::fprintf(stderr, "tarvik-sim: the controller ended with status %d (%s); on the device the service manager starts it again\n",
                     status, platform.endReason.c_str());
    else
        std::fprintf(stderr, "tarvik-sim: the controller ended with status %d (%s)\n", status, platform.endReason.c_str());
    if (stopper.joinable()) stopper.join();
    if (plugger.joinable()) plugger.join();
    if (http) http->stop();
    // Stopped and joined while the simulators still run, because the script works on them through
    // the pointers in its targets.
    if (runner) {
        runner->stop();
        runner->join();
        // A failed scenario replaces the controller's own status, so a calling script sees 3 even
        // if the controller ended normally.
        if (runner->failed()) status = 3;
    }
    if (simAmp) {
        // Read after the script has ended, so the counts take in its last steps. The limit printed
        // with them is the hotSwitchW of the same configuration the simulator was built from.
        SimRelayCounts rc = simAmp->relayCounts();
        std::fprintf(stderr, "tarvik-sim: tuner relays: %ld operations, %ld hot switches (above %.1f W)\n",
                     rc.operations, rc.hot, amp.hotSwitchW);
        simAmp->stop();
    }
    if (simDataLink) simDataLink->stop();
    if (simCat) simCat->stop();
    if (simFt817) simFt817->stop();
    return status;
}
