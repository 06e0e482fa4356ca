// The simulated system image's shell.
#include "sim/SimShell.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

// Answers shell commands from inside the process, without starting a program. run and capture both
// go through execute, which logs the command and takes the first match: injected faults, then
// mount, rm, fbgrab and reboot, then answer files, answers set by the program and built-in
// defaults. An injected failure therefore leaves the mount state and the files untouched. The
// setters and execute share one mutex, which is held while the callbacks run, so a callback must
// not call back into the shell.
SimShell::SimShell(std::string root) : root_(std::move(root))
{
    readWrite_["/"] = false;
    readWrite_["/opt/set"] = false;
}

// The output is collected and dropped; only the status is passed on.
int SimShell::run(const std::string& command)
{
    std::string out;
    return reportIfMissing(command, execute(command, out));
}

int SimShell::capture(const std::string& command, std::string& output)
{
    return reportIfMissing(command, execute(command, output));
}

namespace {
// The stages of a pipeline that starts with lsusb: grep TEXT and wc -l.
std::string lsusbPipeline(const std::string& command, const std::string& lines)
{
    std::string out = lines;
    // Each turn handles the text between two bars and feeds its result to the next: "lsusb | grep
    // Hub | wc -l" first keeps the rows with "Hub", then counts them.
    std::size_t at = command.find('|');
    while (at != std::string::npos) {
        std::size_t end = command.find('|', at + 1);
        std::string stage = command.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        std::istringstream in(stage);
        std::string verb, arg;
        in >> verb >> arg;
        std::istringstream rows(out);
        std::string row, next;
        // The word after grep is matched as literal, case-sensitive text, not as a pattern.
        if (verb == "grep") {
            while (std::getline(rows, row))
                if (row.find(arg) != std::string::npos) next += row + "\n";
        } else if (verb == "wc") {
            int n = 0;
            while (std::getline(rows, row)) ++n;
            next = std::to_string(n) + "\n";
        }
        // A stage with any other verb leaves next empty, so nothing passes on.
        out = next;
        at = end;
    }
    return out;
}

// Splits at white space only: quotes stay part of the words, and a blank command gives an empty
// list.
std::vector<std::string> words(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> w;
    std::string t;
    while (in >> t) w.push_back(t);
    return w;
}
}  // namespace

int SimShell::execute(const std::string& command, std::string& output)
{
    bool hang = false;
    {
        std::lock_guard<std::mutex> g(m_);
        // Counts down on matching commands: with hangLeft_ at 2 the first match leaves 1 and runs
        // on, the second reaches 0 and hangs. At 0 the check is off, so later matches run
        // normally.
        if (hangLeft_ > 0 && command.find(hangText_) != std::string::npos) hang = --hangLeft_ == 0;
    }
    if (hang) {
        // This lock ends with the block, before the endless pause; held any longer, it would block
        // the commands of all other threads too.
        std::lock_guard<std::mutex> g(m_);
        log_.push_back(command + " (hangs)");
        if (FILE* f = std::fopen((root_ + "/log/shell.txt").c_str(), "a")) {
            std::fprintf(f, "%s (hangs)\n", command.c_str());
            std::fclose(f);
        }
    }
    while (hang) ::pause();  // for good: the process is killed from outside
    std::lock_guard<std::mutex> g(m_);
    output.clear();
    // Recorded before the fault checks, so commands that fail or cannot start are in the log as
    // well.
    log_.push_back(command);
    if (FILE* f = std::fopen((root_ + "/log/shell.txt").c_str(), "a")) {
        std::fprintf(f, "%s\n", command.c_str());
        std::fclose(f);
    }
    // Checked before failing_: a command matching both lists returns -1, not the set status.
    for (const std::string& bad : unstartable_)
        if (command.find(bad) != std::string::npos) return -1;
    for (const Failing& bad : failing_)
        if (command.find(bad.text) != std::string::npos) return bad.status;

    std::vector<std::string> w = words(command);
    if (w.empty()) return 0;
    std::string cmd = w[0];
    // Matches the full command word or its last path component, so "fbgrab" also covers
    // "/usr/bin/fbgrab". Without a slash, npos + 1 wraps to 0 and the whole word is compared.
    for (const std::string& name : missing_)
        if (cmd == name || cmd.substr(cmd.find_last_of('/') + 1) == name) return 127;
    if (cmd == "mount" || cmd == "/bin/mount") {
        bool remount = command.find("remount") != std::string::npos;
        if (!remount) return 0;
        // The target is taken to be the last word: "mount -o remount,rw /opt/set" marks "/opt/set"
        // read-write.
        const std::string& target = w.back();
        if (isMountPoint_ && !isMountPoint_(target)) return 32;  // "not mounted"
        bool rw = command.find(",rw") != std::string::npos;
        bool ro = command.find(",ro") != std::string::npos || command.find(" -r ") != std::string::npos;
        if (rw) readWrite_[target] = true;
        if (ro) readWrite_[target] = false;
        return 0;
    }
    if (cmd == "rm") {
        for (std::size_t i = 1; i < w.size(); ++i) {
            const std::string& a = w[i];
            // Skips options and redirections: "rm -f /tmp/x 2>/dev/null" unlinks only /tmp/x below
            // the sandbox root. The result of unlink is ignored, so a missing file still gives
            // status 0.
            if (a.empty() || a[0] == '-' || a[0] == '>' || a[0] == '2') continue;
            if (a[0] == '/') ::unlink((root_ + a).c_str());
        }
        return 0;
    }
    if (cmd == "fbgrab" || cmd == "/usr/bin/fbgrab") {
        // The shot lands where the device's tool puts it, below the sandbox root.
        if (w.size() < 2 || w[1].empty() || w[1][0] != '/' || !screenshot_) return 1;
        // Any non-zero result of the callback becomes status 1.
        return screenshot_(root_ + w[1]) == 0 ? 0 : 1;
    }
    // Found anywhere in the text, so a reboot at the end of a longer command line counts too.
    if (cmd == "reboot" || command.find("reboot") != std::string::npos) {
        ++reboots_;
        return 0;
    }
    {
        // A scripted answer file for this command name; it overrides the answers set
        // by the program, so a script run can change them.
        std::string name = cmd.substr(cmd.find_last_of('/') + 1);
        std::string file = root_ + "/sim/answers/" + name;
        // Looked up without opening, so a run without answer files opens nothing extra.
        std::ifstream in;
        if (::access(file.c_str(), F_OK) == 0) in.open(file, std::ios::binary);
        if (in.is_open()) {
            std::stringstream ss;
            ss << in.rdbuf();
            std::string text = ss.str();
            int status = 0;
            // The prefix is 8 characters long, so the number is read from there: "#status 3",
            // newline, "text" gives status 3 and output "text". Without a newline the output is
            // empty.
            if (text.rfind("#status ", 0) == 0) {
                std::size_t nl = text.find('\n');
                status = std::atoi(text.c_str() + 8);
                text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
            }
            // lsusb's file is the device list; the pipeline's stages still apply.
            output = name.rfind("lsusb", 0) == 0 ? lsusbPipeline(command, text) : text;
            return status;
        }
    }
    // The first stored prefix that fits wins, so a short prefix set earlier hides a longer one set
    // later.
    for (const Answer& a : answers_) {
        if (command.rfind(a.prefix, 0) == 0) {
            // An answer for plain "lsusb" is the device list: a pipeline after it still applies.
            output = a.prefix == "lsusb" ? lsusbPipeline(command, a.output) : a.output;
            return a.status;
        }
    }
    // With no USB list set the device list is empty, and a count in the pipeline gives 0.
    if (cmd.rfind("lsusb", 0) == 0) {
        output = lsusbPipeline(command, usbList_ ? usbList_() : std::string());
        return 0;
    }
    // The system image's probes and update scripts, as a current unit answers them.
    if (cmd == "my_temp") {
        output = "48.3\ntemp=47.2'C\n";
        return 0;
    }
    if (cmd == "my_zant") {
        output = "01.025   001.000\nLAN OK\n";
        return 0;
    }
    if (cmd == "/opt/Tarvik/getpack.sh" || cmd == "/opt/Tarvik/getpack2.sh") {
        output = "Download ok\nALLOK\n";
        return 0;
    }
    // Commands not recognised above succeed with empty output.
    return 0;
}

void SimShell::failToStartContaining(const std::string& text)
{
    std::lock_guard<std::mutex> g(m_);
    if (text.empty())
        unstartable_.clear();
    else
        unstartable_.push_back(text);
}

bool SimShell::isReadWrite(const std::string& target) const
{
    std::lock_guard<std::mutex> g(m_);
    auto it = readWrite_.find(target);
    return it != readWrite_.end() && it->second;
}

void SimShell::failCommandsContaining(const std::string& text, int status)
{
    std::lock_guard<std::mutex> g(m_);
    if (text.empty())
        failing_.clear();
    else
        failing_.push_back({text, status});
}

// Only one hang can be pending; a new call replaces the text and the count. An nth of 0 or less
// switches it off.
void SimShell::hangCommandContaining(const std::string& text, int nth)
{
    std::lock_guard<std::mutex> g(m_);
    hangText_ = text;
    hangLeft_ = nth;
}

void SimShell::missingCommand(const std::string& name)
{
    std::lock_guard<std::mutex> g(m_);
    missing_.push_back(name);
}

// Until this is set, a remount of any target is accepted.
void SimShell::setMountPoints(std::function<bool(const std::string&)> isMountPoint)
{
    std::lock_guard<std::mutex> g(m_);
    isMountPoint_ = std::move(isMountPoint);
}

void SimShell::onScreenshot(std::function<int(const std::string&)> fn)
{
    std::lock_guard<std::mutex> g(m_);
    screenshot_ = std::move(fn);
}

// A replaced answer keeps its place in the search order; a new one goes to the end.
void SimShell::setAnswer(const std::string& prefix, const std::string& output, int status)
{
    std::lock_guard<std::mutex> g(m_);
    for (Answer& a : answers_)
        if (a.prefix == prefix) {
            a.output = output;
            a.status = status;
            return;
        }
    answers_.push_back({prefix, output, status});
}

// Returns a copy, so the caller can walk it while other threads add commands.
std::vector<std::string> SimShell::commands() const
{
    std::lock_guard<std::mutex> g(m_);
    return log_;
}

int SimShell::rebootCount() const
{
    std::lock_guard<std::mutex> g(m_);
    return reboots_;
}

void SimShell::setUsbList(std::function<std::string()> lines)
{
    std::lock_guard<std::mutex> g(m_);
    usbList_ = std::move(lines);
}
