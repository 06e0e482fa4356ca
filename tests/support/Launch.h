// Starts a program of this build from a test's child process. A cross-built tree runs
// its programs under a user-mode emulator (TARVIK_LAUNCHER: the emulator and its
// arguments, separated by blanks, empty for a native build), so children go through it too.
#pragma once
#include <string>
#include <unistd.h>
#include <vector>

#ifndef TARVIK_LAUNCHER
#define TARVIK_LAUNCHER ""
#endif

// Replaces the calling (child) process by args[0] with the arguments; returns only
// when the exec failed.
inline void execProgram(const std::vector<std::string>& args)
{
    std::vector<std::string> all;
    // The host's own programs (python3, rigctl, chromium) are native: only this build's
    // programs go through the emulator.
    bool host = !args.empty() && (args[0].rfind("/usr/", 0) == 0 || args[0].rfind("/bin/", 0) == 0);
    std::string launcher = host ? std::string() : std::string(TARVIK_LAUNCHER);
    std::size_t from = 0;
    while (from < launcher.size()) {
        std::size_t semi = launcher.find(' ', from);
        if (semi == std::string::npos) semi = launcher.size();
        if (semi > from) all.push_back(launcher.substr(from, semi - from));
        from = semi + 1;
    }
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
}
