// Child programs of a system test: started with their output in files, waited for
// with a deadline, and their output files watched for a line.
#pragma once
#include "Launch.h"
#include "World.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Runs args with standard output into out and standard error into errOut (empty: into
// out as well), env's "NAME=value" entries added to the environment; returns the child.
inline pid_t spawnTo(const std::vector<std::string>& args, const std::string& out,
                     const std::vector<std::string>& env = {}, const std::string& errOut = "")
{
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) ::dup2(fd, 1);
        if (errOut.empty()) {
            if (fd >= 0) ::dup2(fd, 2);
        } else {
            int ef = ::open(errOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (ef >= 0) ::dup2(ef, 2);
        }
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        execProgram(args);
        ::_exit(127);
    }
    return pid;
}

// The exit status (128 + signal when a signal ended it), or -1 when it did not end
// within timeoutS (then killed).
inline int waitEnd(pid_t pid, int timeoutS)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
    while (std::chrono::steady_clock::now() < end) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// Waits until the file holds the text; false after timeoutS.
inline bool waitText(const std::string& path, const std::string& text, int timeoutS)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
    while (std::chrono::steady_clock::now() < end) {
        if (readFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

#ifdef TARVIK_REMOTE
// Runs tarvik-remote with args, standard output into outFile and standard error into
// outFile + ".err"; returns the child.
inline pid_t spawnRemote(const std::vector<std::string>& args, const std::string& outFile)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        FILE* f = std::freopen(outFile.c_str(), "w", stdout);
        (void)f;
        f = std::freopen((outFile + ".err").c_str(), "w", stderr);
        (void)f;
        std::vector<std::string> all{TARVIK_REMOTE};
        all.insert(all.end(), args.begin(), args.end());
        execProgram(all);
        ::_exit(127);
    }
    return pid;
}
#endif

// Waits for the child's end, however long: its exit status, -1 when a signal ended it.
inline int waitChild(pid_t pid)
{
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
