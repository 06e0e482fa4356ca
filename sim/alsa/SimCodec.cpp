// Writes the sandbox's sound-library configuration that routes the controller's
// device names to the paced codec plugin. Entered from tarvik-sim and tests only.
#include "sim/alsa/SimCodec.h"

#include "sim/SimSandbox.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

// Generates the ALSA configuration for the simulated codec and points this process at it. The path
// returned by WriteSimCodecConfig goes to UseSimCodecConfig. The "control" directory written there
// is the same <root>/dev where SimCodecSetAbsent keeps its flag, so the plugin sees a change
// without a new configuration.
std::string SimCodecPluginPath()
{
    // Beside the running program first (an installed simulator), else the build tree.
    char self[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir = dir.substr(0, dir.rfind('/'));
        std::string p = dir + "/libasound_module_pcm_tarvik.so";
        if (::access(p.c_str(), R_OK) == 0) return p;
    }
    return TARVIK_ALSA_PLUGIN;
}

std::string WriteSimCodecConfig(const std::string& root, const SimCodecConfig& cfg)
{
    makeDirs(root + "/etc");
    makeDirs(root + "/dev");
    makeDirs(root + "/log");
    std::string out = cfg.playbackWav.empty() ? root + "/log/codec-out.wav" : cfg.playbackWav;
    // One body serves all three definitions, so they reach the same codec.
    std::string body = "\ttype tarvik\n\tcontrol \"" + root + "/dev\"\n\tplayback \"" + out + "\"\n";
    if (!cfg.captureWav.empty()) body += "\tcapture \"" + cfg.captureWav + "\"\n";
    body += "\trate " + std::to_string(cfg.rate) + "\n";
    std::string path = root + "/etc/asound-sim.conf";
    std::ofstream f(path, std::ios::trunc);
    f << "# The simulated transceiver's codec for every device name.\n";
    f << "pcm_type.tarvik { lib \"" << SimCodecPluginPath() << "\" }\n";
    // "hw:1,0" binds CARD "1" and DEV 0; the body uses neither, so any card number works.
    for (const char* dev : {"hw", "plughw"}) {
        f << "pcm." << dev << " {\n\t@args [ CARD DEV SUBDEV ]\n"
          << "\t@args.CARD { type string default \"1\" }\n"
          << "\t@args.DEV { type integer default 0 }\n"
          << "\t@args.SUBDEV { type integer default -1 }\n"
          << body << "}\n";
    }
    f << "pcm.default {\n" << body << "}\n";
    return path;
}

// ALSA reads this file instead of its standard configuration, hence the plugin type and default
// device defined above.
void UseSimCodecConfig(const std::string& path) { ::setenv("ALSA_CONFIG_PATH", path.c_str(), 1); }

void SimCodecSetAbsent(const std::string& root, bool absent)
{
    std::string flag = root + "/dev/codec-absent";
    if (absent) {
        // The temporary stream closes at the end of the statement, so the flag exists on return.
        std::ofstream(flag) << "absent\n";
    } else {
        std::remove(flag.c_str());
    }
}
