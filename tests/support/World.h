// Test fixture: a fresh sandbox directory with the simulated platform and a
// shared record wired the way start-up wires it (records, mutexes, defaults).
#pragma once
#include "app/ThreadTable.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "core/Threads.h"
#include "app/Wiring.h"
#include "core/Works.h"
#include "display/Fb.h"
#include "sim/SimSandbox.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>

inline std::string makeTempDir(const char* tag = "tarvik")
{
    std::string tmpl = std::string("/tmp/") + tag + "-XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    return p ? std::string(p) : std::string();
}

inline void removeTree(const std::string& dir)
{
    if (dir.size() > 5 && dir.rfind("/tmp/", 0) == 0) {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

struct World {
    std::string dir;
    std::unique_ptr<SimSandbox> sandbox;
    Works works;
    Works* w = &works;
    Setup& setup = works.core.setup;
    FbRecord* panel = nullptr;

    World()
    {
        logSetQuietStderr(std::getenv("TARVIK_TEST_VERBOSE") == nullptr);
        dir = makeTempDir();
        sandbox = std::make_unique<SimSandbox>(dir);
        works.platform = &sandbox->platform();
        panel = fbCreateMemory(800, 480, 32);  // an off-screen panel for code that draws
        works.display.fb = panel;
        WireSubsystems(w);  // the same callbacks as the program
        initSetup(w);
    }
    ~World()
    {
        // Like the controller's shutdown: threads the code under test started through the
        // record (a supervisor tick starts the LAN probe) end before the record and the
        // sandbox they use go.
        works.core.running = 0;
        JoinRecordThreads(w);
        fbRelease(panel);
        sandbox.reset();
        removeTree(dir);
        logSetQuietStderr(false);
    }
    // The sandbox file of a device path.
    std::string file(const std::string& devicePath) const { return sandbox->file(devicePath); }
    SimShell& shell() { return sandbox->shell(); }
};
