// Creates the sandbox tree and wires the simulated seams into a Platform.
#include "sim/SimSandbox.h"

#include "core/Log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

bool makeDirs(const std::string& path)
{
    std::string cur;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
        if (i < path.size()) cur += path[i];
    }
    return true;
}

static std::string absolute(const std::string& p)
{
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf)) return buf;
    return p;
}

SimSandbox::SimSandbox(const std::string& root)
{
    makeDirs(root);
    root_ = absolute(root);
    for (const char* d : {"/opt/set", "/opt/fonts", "/log", "/dev", "/etc/network", "/tmp"})
        makeDirs(root_ + d);
    for (const char* f : {"/log/syslog.txt", "/log/shell.txt"})
        if (FILE* fp = std::fopen((root_ + f).c_str(), "w")) std::fclose(fp);
    paths_ = std::make_unique<SimPaths>(root_);
    shell_ = std::make_unique<SimShell>(root_);
    platform_.paths = paths_.get();
    platform_.shell = shell_.get();
    platform_.simulated = true;
    platform_.syslogCopy = root_ + "/log/syslog.txt";
    logSetCopyFile(platform_.syslogCopy);
}

SimSandbox::~SimSandbox() { logSetCopyFile(""); }
