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
#include "sim/SimSandbox.h"
#include "sim/SimStation.h"
#include "sim/alsa/SimCodec.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

namespace {
void usage()
{
    std::fprintf(stderr,
                 "usage: tarvik-sim --root DIR [--seconds N]\n"
                 "  [--peer amp=PATH]          use the terminal PATH instead of the simulated amplifier\n"
                 "  [--peer datalink=PATH]     ... instead of the simulated data link (SerPort)\n"
                 "  [--peer cat=PATH]          ... instead of the simulated CAT ports (ttyUSB0)\n"
                 "  [--mode NAME]              the transceiver's mode (LSB USB CW CWR AM FM DIG PKT)\n"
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
                 "                             (with --peer amp the countdown runs its full length)\n");
}

// True when the settings file has a line starting with key.
bool settingsHave(const std::string& path, const std::string& key)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return true;
    return false;
}
}  // namespace

int main(int argc, char** argv)
{
    // Before the simulators' threads: SIGTERM stops the controller as on the device.
    BlockStopSignal();
    std::string root;
    std::string ampPeer, dataLinkPeer, catPeer;
    std::string mode = "USB";
    std::string ft817Peer;
    std::string rigMode = "USB";
    std::vector<SimUsbTone> usbTones;
    double usbNoise = -110;
    bool usbTransceiver = true;
    double seconds = -1;
    SimAmpConfig amp;
    SimGpioConfig panel;
    std::string scriptPath;
    int tcpPort = -1;
    SimCodecConfig codec;
    bool keyboardOn = true;
    int httpPort = -1;
    int keyboardAfterMs = 0;
    bool fastStart = false;
    bool setPartition = true;
    std::vector<std::pair<std::string, int>> shellFails;
    std::string hangText;
    int hangNth = 0;
    std::vector<std::string> shellMissing;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--root") {
            root = value();
        } else if (a == "--seconds") {
            seconds = std::atof(value());
        } else if (a == "--peer") {
            std::string v = value();
            if (v.rfind("amp=", 0) == 0) {
                ampPeer = v.substr(4);
            } else if (v.rfind("datalink=", 0) == 0) {
                dataLinkPeer = v.substr(9);
            } else if (v.rfind("cat=", 0) == 0) {
                catPeer = v.substr(4);
            } else if (v.rfind("ft817=", 0) == 0) {
                ft817Peer = v.substr(6);
            } else if (v.find('=') == std::string::npos) {
                std::fprintf(stderr, "tarvik-sim: --peer needs NAME=PATH\n");
                return 2;
            } else {
                std::fprintf(stderr, "tarvik-sim: no simulator for peer %s yet\n", v.c_str());
                return 2;
            }
        } else if (a == "--power-class") {
            std::string v = value();
            if (v == "60" || v == "0")
                amp.powerClass = '0';
            else if (v == "120" || v == "1")
                amp.powerClass = '1';
            else {
                std::fprintf(stderr, "tarvik-sim: --power-class is 60 or 120\n");
                return 2;
            }
        } else if (a == "--region") {
            std::string v = value();
            if (v == "EU" || v == "0")
                amp.region = '0';
            else if (v == "USA" || v == "1")
                amp.region = '1';
            else {
                std::fprintf(stderr, "tarvik-sim: --region is EU or USA\n");
                return 2;
            }
        } else if (a == "--freq") {
            amp.freqHz = std::atof(value());
        } else if (a == "--usb-tone") {
            SimUsbTone t;
            if (std::sscanf(value(), "%lf,%lf", &t.offsetHz, &t.dbfs) != 2) {
                std::fprintf(stderr, "tarvik-sim: --usb-tone HZ,DBFS\n");
                return 2;
            }
            usbTones.push_back(t);
        } else if (a == "--usb-noise") {
            usbNoise = std::atof(value());
        } else if (a == "--no-usb-transceiver") {
            usbTransceiver = false;
        } else if (a == "--mode") {
            mode = value();
            if (!SimStation::knownMode(mode)) {
                std::fprintf(stderr, "tarvik-sim: unknown mode %s\n", mode.c_str());
                return 2;
            }
            rigMode = mode;
        } else if (a == "--drive") {
            amp.driveW = std::atof(value());
        } else if (a == "--tx") {
            amp.keyed = true;
        } else if (a == "--load") {
            double r = 50, x = 0;
            if (std::sscanf(value(), "%lf,%lf", &r, &x) < 1 || r <= 0) {
                std::fprintf(stderr, "tarvik-sim: --load R,X with R > 0\n");
                return 2;
            }
            amp.fixedLoad = true;
            amp.loadOhm = {r, x};
        } else if (a == "--amp-drop") {
            amp.faults.drop = std::atof(value());
        } else if (a == "--amp-bad-crc") {
            amp.faults.badCrc = std::atof(value());
        } else if (a == "--amp-lower-crc") {
            amp.faults.lowerCrc = std::atof(value());
        } else if (a == "--amp-garbage") {
            amp.faults.garbage = std::atof(value());
        } else if (a == "--amp-reject") {
            amp.faults.reject = std::atof(value());
        } else if (a == "--amp-seed") {
            amp.seed = static_cast<unsigned>(std::atol(value()));
        } else if (a == "--plant-tolerance") {
            amp.plantTolerance = std::atof(value());
            if (!(amp.plantTolerance >= 0 && amp.plantTolerance < 0.5)) {
                std::fprintf(stderr, "tarvik-sim: --plant-tolerance is a fraction 0..0.5\n");
                return 2;
            }
        } else if (a == "--codec-in") {
            codec.captureWav = value();
        } else if (a == "--codec-out") {
            codec.playbackWav = value();
        } else if (a == "--script") {
            scriptPath = value();
        } else if (a == "--panel-absent") {
            panel.panelAbsent = true;
        } else if (a == "--panel-bit-errors") {
            panel.bitErrorRate = std::atof(value());
        } else if (a == "--panel-bounce") {
            panel.bounceMs = std::atoi(value());
        } else if (a == "--no-gpio") {
            panel.openFails = true;
        } else if (a == "--tcp-port") {
            char* end = nullptr;
            const char* v = value();
            long p = std::strtol(v, &end, 10);
            if (end == v || *end || p < 0 || p > 65535) {
                std::fprintf(stderr, "tarvik-sim: --tcp-port is 0..65535\n");
                return 2;
            }
            tcpPort = static_cast<int>(p);
        } else if (std::string err; int r = ParseSimAmpOption(a, value, amp, err)) {
            if (r < 0) {
                std::fprintf(stderr, "tarvik-sim: %s\n", err.c_str());
                return 2;
            }
        } else if (a == "--http") {
            char* end = nullptr;
            const char* v = value();
            long p = std::strtol(v, &end, 10);
            if (end == v || *end || p < 0 || p > 65535) {
                std::fprintf(stderr, "tarvik-sim: --http is 0..65535\n");
                return 2;
            }
            httpPort = static_cast<int>(p);
        } else if (a == "--no-keyboard") {
            keyboardOn = false;
        } else if (a == "--keyboard-after") {
            keyboardAfterMs = std::atoi(value());
        } else if (a == "--set-plain-dir") {
            setPartition = false;
        } else if (a == "--shell-fail") {
            std::string v = value();
            std::size_t eq = v.rfind('=');
            char* end = nullptr;
            long status = eq == std::string::npos ? -1 : std::strtol(v.c_str() + eq + 1, &end, 10);
            if (eq == std::string::npos || eq == 0 || !end || *end || status < 1 || status > 255) {
                std::fprintf(stderr, "tarvik-sim: --shell-fail TEXT=STATUS (1..255)\n");
                return 2;
            }
            shellFails.emplace_back(v.substr(0, eq), static_cast<int>(status));
        } else if (a == "--panel-stall") {
            panel.stallAfterS = std::atof(value());
        } else if (a == "--shell-hang") {
            std::string v = value();
            std::size_t colon = v.rfind(':');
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
        usage();
        return 2;
    }
    // A script is checked whole before anything starts.
    Scenario scenario;
    if (!scriptPath.empty()) {
        std::string error;
        if (!LoadScenario(scriptPath, scenario, error)) {
            std::fprintf(stderr, "tarvik-sim: script %s: %s\n", scriptPath.c_str(), error.c_str());
            return 2;
        }
    }
    panel.powerClass = amp.powerClass;
    SimSandbox sandbox(root, panel);
    Platform& platform = sandbox.platform();
    platform.tcpPortOverride = tcpPort;
    sandbox.paths().setSetPartition(setPartition);
    for (const auto& [text, status] : shellFails) sandbox.shell().failCommandsContaining(text, status);
    if (hangNth > 0) sandbox.shell().hangCommandContaining(hangText, hangNth);
    for (const std::string& name : shellMissing) sandbox.shell().missingCommand(name);
    // Without a TcpPort in the sandbox's settings the remote server takes a free port
    // (printed), so that simulators running side by side do not meet on the default one.
    if (tcpPort < 0 && !settingsHave(sandbox.file("/opt/set/setup.txt"), "TcpPort:")) platform.tcpPortOverride = 0;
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
    if (FILE* f = std::fopen(tracePath.c_str(), "w")) std::fclose(f);
    // One station behind every simulated peer: the amplifier's plant follows it.
    SimStationState initial;
    initial.freqHz = initial.freqBHz = amp.freqHz;
    initial.driveW = amp.driveW;
    initial.keyed = amp.keyed;
    initial.mode = mode;
    SimStation station(initial);
    amp.station = &station;

    // The data link at SerPort's default (/dev/ZANTSER), the CAT ports as ttyUSB0 (the
    // transceiver) and ttyUSB1 (another device); --peer puts an outside terminal there.
    std::string dataLinkLink = sandbox.file("/dev/ZANTSER");
    ::unlink(dataLinkLink.c_str());
    std::unique_ptr<SimDataLink> simDataLink;
    if (!dataLinkPeer.empty()) {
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
        platform.startReady = [amp = simAmp.get()] {
            for (const SimAmpFrame& f : amp->frames())
                if (!f.fromController && f.frame.size() >= 4 && f.frame.compare(2, 2, "FM") == 0) return true;
            return false;
        };
    }

    // 0x85 from the controller cuts the simulated unit's power: the screen is saved and
    // the traces flushed, and the process ends without the controller's shutdown.
    sandbox.gpio().onPowerOff([&sandbox] {
        sandbox.fb().saveNow();
        sandbox.gpio().flushTrace();
        std::fprintf(stderr, "tarvik-sim: power off by the panel controller\n");
        std::fflush(nullptr);
        ::_exit(0);
    });

    // The service keyboard: a FIFO behind a by-id link, plugged in now or later.
    SimKeyboard keyboard(sandbox.root());
    std::atomic<bool> done{false};
    std::thread plugger;
    if (keyboardOn && keyboardAfterMs <= 0) {
        if (!keyboard.plug()) std::fprintf(stderr, "tarvik-sim: cannot create the simulated keyboard\n");
    } else if (keyboardOn) {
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
        ht.amp = simAmp.get();
        ht.fb = &sandbox.fb();
        ht.freqHz = amp.freqHz;
        ht.keyed = amp.keyed;
        ht.driveW = amp.driveW;
        http = std::make_unique<HttpPanel>(ht);
        if (!http->start(httpPort)) {
            std::fprintf(stderr, "tarvik-sim: cannot serve the panel on 127.0.0.1:%d\n", httpPort);
            return 2;
        }
        std::fprintf(stderr, "tarvik-sim: virtual front panel on http://127.0.0.1:%d/\n", http->port());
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
        targets.root = sandbox.root();
        runner = std::make_unique<ScenarioRunner>(std::move(scenario), targets);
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

    std::thread stopper;
    if (seconds >= 0) {
        // Ends the program the normal way (as the service keyboard's exit key does).
        stopper = std::thread([&platform, &done, seconds] {
            auto end = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(seconds * 1000));
            while (!done && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            while (!done && platform.works.load() == nullptr)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (Works* w = platform.works.load(); w && !done) w->core.running = 0;
        });
    }
    int status = Main(platform);
    done = true;
    if (status == kExitRestart)
        std::fprintf(stderr, "tarvik-sim: the controller ended with status %d (%s); on the device the service manager starts it again\n",
                     status, platform.endReason.c_str());
    else
        std::fprintf(stderr, "tarvik-sim: the controller ended with status %d (%s)\n", status, platform.endReason.c_str());
    if (stopper.joinable()) stopper.join();
    if (plugger.joinable()) plugger.join();
    if (http) http->stop();
    if (runner) {
        runner->stop();
        runner->join();
        if (runner->failed()) status = 3;
    }
    if (simAmp) simAmp->stop();
    if (simDataLink) simDataLink->stop();
    if (simCat) simCat->stop();
    if (simFt817) simFt817->stop();
    return status;
}
