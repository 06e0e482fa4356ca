// Simulated backend of Shell: answers like the system image (remounts keep their
// read-write/read-only state, rm acts on sandbox paths, reboot is recorded) and
// records every command in <root>/log/shell.txt. Entered from every controller thread.
#pragma once
#include "platform/Shell.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class SimShell : public Shell {
public:
    explicit SimShell(std::string root);

    int run(const std::string& command) override;
    int capture(const std::string& command, std::string& output) override;

    // The remount state of a target ("/" or "/opt/set"): true when read-write.
    bool isReadWrite(const std::string& target) const;
    // Commands containing this text fail with the status (mount's 32: "not mounted")
    // from now on ("" clears all).
    void failCommandsContaining(const std::string& text, int status = 1);
    // The nth command (from 1) containing text never returns: the thread that runs it
    // hangs, for the watchdog's tests.
    void hangCommandContaining(const std::string& text, int nth);
    // Commands with this name answer 127 ("not found"), as the shell does for a program
    // the image lacks.
    void missingCommand(const std::string& name);
    // Which targets are mount points: a remount of any other answers 32, as mount does.
    void setMountPoints(std::function<bool(const std::string&)> isMountPoint);
    // Commands containing this text cannot be started from now on (capture and run
    // return -1, like a failed popen); "" clears all.
    void failToStartContaining(const std::string& text);
    // Sets the standard output answered for commands starting with prefix (replacing an
    // earlier answer for the same prefix). Without one, the system image's probes answer
    // with their defaults: my_temp, my_zant, the update scripts, ifdown/ifup. A script run
    // can change an answer (set here or not) with the file <root>/sim/answers/<command name>: its content
    // is the output (for lsusb: the device list, its pipeline applied), a first line
    // "#status N" the exit status.
    void setAnswer(const std::string& prefix, const std::string& output, int status = 0);
    // Every command run so far, in order.
    std::vector<std::string> commands() const;
    int rebootCount() const;
    // Where `lsusb` takes its device lines from (the simulated USB bus).
    void setUsbList(std::function<std::string()> lines);
    // fbgrab PATH saves the simulated screen through fn(sandbox file of PATH).
    void onScreenshot(std::function<int(const std::string&)> fn);

private:
    int execute(const std::string& command, std::string& output);

    std::string root_;
    mutable std::mutex m_;  // guards everything below
    std::map<std::string, bool> readWrite_;
    struct Failing {
        std::string text;
        int status;
    };
    std::vector<Failing> failing_;
    std::function<bool(const std::string&)> isMountPoint_;
    std::string hangText_;
    int hangLeft_ = 0;
    std::vector<std::string> missing_;
    std::vector<std::string> unstartable_;
    struct Answer {
        std::string prefix, output;
        int status;
    };
    std::vector<Answer> answers_;
    std::vector<std::string> log_;
    int reboots_ = 0;
    std::function<std::string()> usbList_;
    std::function<int(const std::string&)> screenshot_;
};
