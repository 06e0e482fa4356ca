// Device backend of Shell: commands go to /bin/sh exactly as written.
#include "platform/device/ShellDevice.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

// Runs shell commands and folds their raw wait status into one number: -1 for a failed call, the
// exit code, or 128 plus the signal, so signal 9 gives 137.
static int exitStatus(int raw)
{
    if (raw == -1) return -1;
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
}

int ShellDevice::run(const std::string& command)
{
    return exitStatus(std::system(command.c_str()));
}

int ShellDevice::capture(const std::string& command, std::string& output)
{
    // Cleared first, so a failed popen() leaves no old text.
    output.clear();
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    return exitStatus(pclose(p));
}
