// The scenario runner: parsing of the script and the actions of each verb.
#include "sim/Scenario.h"
#include "sim/SimKeyboard.h"

#include "core/Works.h"
#include "platform/Platform.h"
#include "sim/SimAmp.h"
#include "sim/SimDataLink.h"
#include "sim/SimOptions.h"
#include "sim/SimStation.h"
#include "sim/SimFb.h"
#include "sim/SimGpio.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <time.h>
#include <unistd.h>

namespace {

// Turns a script into checked steps and plays them on a thread of their own against the simulated
// parts. ParseScenario() splits each line with words(), and parseStep() leaves its values in num,
// num2 and text, whose meaning depends on the verb; exec() later uses them without checking their
// ranges again. run() takes the steps in order and ends at the first that fails. Waits poll stop_,
// so that stop() can cut them short. Their deadlines come from nowUs(), microseconds of the
// monotonic clock, which setting the wall clock does not move.
int64_t nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Accepts a whole decimal number in lo..hi and leaves v alone otherwise. "12x" fails because end
// stops at the x, and a number too long for a long is clamped by strtol to its limit, which lies
// outside the ranges used here.
bool integer(const std::string& s, long lo, long hi, double& v)
{
    if (s.empty()) return false;
    char* end = nullptr;
    long n = std::strtol(s.c_str(), &end, 10);
    if (!end || *end != 0 || n < lo || n > hi) return false;
    v = static_cast<double>(n);
    return true;
}

// Splits a line into words; "..." keeps spaces inside one word; # outside quotes and
// at a word's start begins a comment.
bool words(const std::string& line, std::vector<std::string>& out, std::string& error)
{
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i >= line.size() || line[i] == '#') break;
        std::string w;
        // A quote counts only at the start of a word: ab"c stays one word with the quote in it,
        // while "a b"c gives the two words a b and c. An empty pair of quotes still yields a word,
        // an empty one.
        if (line[i] == '"') {
            std::size_t close = line.find('"', i + 1);
            if (close == std::string::npos) {
                error = "unterminated quote";
                return false;
            }
            w = line.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') w += line[i++];
        }
        out.push_back(w);
    }
    return true;
}

// TEXT [MS]: the last word is the time when there is more than one and it is a number.
bool textAndMs(std::vector<std::string> a, double defMs, ScenarioStep& s, std::string& why)
{
    s.num = defMs;
    double ms = 0;
    // With "TX ready 500" the text is "TX ready" and the time 500. A lone "500" is the text, and a
    // number above 3600000 stays part of the text. The list is a copy, so removing the time leaves
    // the step's args whole.
    if (a.size() > 1 && integer(a.back(), 0, 3600000, ms)) {
        s.num = ms;
        a.pop_back();
    }
    std::string text;
    // Words are joined by single spaces, so a text with two spaces in a row must be quoted in the
    // script.
    for (std::size_t i = 0; i < a.size(); ++i) text += (i ? " " : "") + a[i];
    if (text.empty()) {
        why = "needs a text";
        return false;
    }
    s.text = text;
    return true;
}

// Checks one step's arguments and stores them for exec(). Each verb handled here needs its branch
// there too, with the same use of num, num2 and text.
bool parseStep(ScenarioStep& s, std::string& why)
{
    const std::vector<std::string>& a = s.args;
    const std::string& v = s.verb;
    // Sets why itself on a wrong count, so callers just return false: press without arguments
    // gives "press: 1..2 argument(s) expected".
    auto count = [&](std::size_t lo, std::size_t hi) {
        if (a.size() < lo || a.size() > hi) {
            why = v + ": " + (lo == hi ? std::to_string(lo) : std::to_string(lo) + ".." + std::to_string(hi)) +
                  " argument(s) expected";
            return false;
        }
        return true;
    };
    if (v == "wait") {
        if (!count(1, 1)) return false;
        if (!integer(a[0], 0, 3600000, s.num)) return (why = "wait: MS is a whole number of ms", false);
        return true;
    }
    if (v == "wait-ready") {
        if (!count(0, 1)) return false;
        s.num = 60000;
        if (a.size() == 1 && !integer(a[0], 1, 3600000, s.num)) return (why = "wait-ready: bad time-out", false);
        return true;
    }
    if (v == "press" || v == "down" || v == "up") {
        if (!count(1, v == "press" ? 2 : 1)) return false;
        if (!integer(a[0], 1, 6, s.num)) return (why = v + ": key is 1..6", false);
        // The hold time in ms, which exec() uses for press only; down and up take no second
        // argument.
        s.num2 = 150;
        if (a.size() == 2 && !integer(a[1], 1, 600000, s.num2)) return (why = "press: MS is 1..600000", false);
        return true;
    }
    if (v == "freq") {
        if (!count(1, 1)) return false;
        // The limits come from simopt but the message spells them as digits, so a change to the
        // constants needs a change to the text. The same goes for drive and temp.
        if (!simopt::numberIn(a[0], simopt::kFreqMinHz, simopt::kFreqMaxHz, s.num))
            return (why = "freq: HZ is 100000..1000000000", false);
        return true;
    }
    if (v == "tx") {
        if (!count(1, 1)) return false;
        if (a[0] != "on" && a[0] != "off") return (why = "tx: on or off", false);
        s.num = a[0] == "on";
        return true;
    }
    if (v == "drive") {
        if (!count(1, 1)) return false;
        if (!simopt::numberIn(a[0], 0, simopt::kDriveMaxW, s.num)) return (why = "drive: W is 0..200", false);
        return true;
    }
    if (v == "load") {
        if (!count(1, 1)) return false;
        if (!simopt::load(a[0], s.num, s.num2)) return (why = "load: R,X with R > 0", false);
        return true;
    }
    if (v == "mode") {
        if (!count(1, 1)) return false;
        // An empty result means that the name is not a known mode. The canonical form is what is
        // stored, so exec() passes it on as it is.
        s.text = SimStation::canonicalMode(a[0]);
        if (!s.text.empty()) return true;
        return (why = std::string("mode: one of ") + SimStation::kModeNames, false);
    }
    if (v == "temp") {
        if (!count(1, 1)) return false;
        if (!simopt::numberIn(a[0], simopt::kTempMinC, simopt::kTempMaxC, s.num))
            return (why = "temp: C is -40..150", false);
        return true;
    }
    if (v == "amp-prot") {
        if (!count(1, 1)) return false;
        char* end = nullptr;
        long bits = std::strtol(a[0].c_str(), &end, 16);
        // The value is read as hexadecimal, so 1F gives 31. An empty word must be refused by
        // itself, because strtol then returns 0 with end at the terminator, which looks like a
        // valid zero.
        if (a[0].empty() || *end != 0 || bits < 0 || bits > 0xFF) return (why = "amp-prot: HEX is 0..FF", false);
        s.num = static_cast<double>(bits);
        return true;
    }
    if (v == "key") {
        if (!count(1, 1)) return false;
        double n = 0;
        // The number is only checked and then dropped; the step keeps the name, and exec() looks
        // up its code when the key is tapped.
        bool ok = a[0] == "SYSRQ" || (a[0].size() >= 2 && a[0][0] == 'F' && integer(a[0].substr(1), 1, 12, n));
        if (!ok) return (why = "key: F1..F12 or SYSRQ", false);
        s.text = a[0];
        return true;
    }
    if (v == "shot") {
        if (!count(1, 1)) return false;
        // exec() appends the name to the sandbox root, so a slash or a dot name would lead to
        // another directory or to a directory itself.
        if (a[0].find('/') != std::string::npos || a[0] == "." || a[0] == "..")
            return (why = "shot: NAME is a file name in the sandbox (no /)", false);
        s.text = a[0];
        return true;
    }
    if (v == "expect-frame" || v == "expect-log" || v == "expect-request" || v == "wait-frame")
        return textAndMs(a, 2000, s, why);
    if (v == "wait-file") {
        // NAME [MS]: a path in the sandbox that a test or an outside program makes.
        if (!count(1, 2)) return false;
        // Unlike shot, inner slashes are allowed, so a file in a subdirectory can be awaited. Two
        // dots in a row are refused anywhere, even in a name such as a..b.
        if (a[0].empty() || a[0][0] == '/' || a[0].find("..") != std::string::npos)
            return (why = "wait-file: NAME is a path in the sandbox (no leading /, no ..)", false);
        s.text = a[0];
        s.num = 10000;
        if (a.size() == 2 && !integer(a[1], 0, 3600000, s.num)) return (why = "wait-file: bad MS", false);
        return true;
    }
    if (v == "expect-screen") {
        if (!count(1, 2)) return false;
        if (!integer(a[0], 0, 19, s.num)) return (why = "expect-screen: N is 0..19", false);
        s.num2 = 500;
        if (a.size() == 2 && !integer(a[1], 0, 3600000, s.num2)) return (why = "expect-screen: bad MS", false);
        return true;
    }
    if (v == "end") return count(0, 0);
    why = "unknown verb " + v;
    return false;
}

}  // namespace

// Stops at the first bad line, with its number in error; out then holds the steps before it, so
// use out only after true. A script with no steps is valid.
bool ParseScenario(const std::string& script, Scenario& out, std::string& error)
{
    out.steps.clear();
    std::istringstream in(script);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines are counted too, so that the number in a message matches the
        // line in an editor.
        ++n;
        std::vector<std::string> w;
        std::string why;
        if (!words(line, w, why)) {
            error = "line " + std::to_string(n) + ": " + why;
            return false;
        }
        if (w.empty()) continue;
        ScenarioStep s;
        s.line = n;
        s.verb = w[0];
        s.args.assign(w.begin() + 1, w.end());
        if (!parseStep(s, why)) {
            error = "line " + std::to_string(n) + ": " + why;
            return false;
        }
        out.steps.push_back(std::move(s));
    }
    return true;
}

// A file that cannot be opened leaves out untouched. An empty file loads as a scenario without
// steps.
bool LoadScenario(const std::string& path, Scenario& out, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ParseScenario(ss.str(), out, error);
}

// Only stores its arguments; the script begins with start(). The objects behind the target
// pointers are used from the script's thread, so they must live until join() has returned.
ScenarioRunner::ScenarioRunner(Scenario scenario, ScenarioTargets targets)
    : sc_(std::move(scenario)), t_(std::move(targets))
{
}

// The stop comes first, since join() alone would sit out the rest of the script, where a single
// wait may last an hour. Destroying a thread that is still joinable would end the program.
ScenarioRunner::~ScenarioRunner()
{
    stop();
    join();
}

// Call it once: assigning to thread_ while it is still joinable terminates the program.
void ScenarioRunner::start() { thread_ = std::thread([this] { run(); }); }
// Only raises the flag and returns at once; the thread may still be using the targets until join()
// returns.
void ScenarioRunner::stop() { stop_ = true; }
void ScenarioRunner::join()
{
    if (thread_.joinable()) thread_.join();
}

// Reads failure_ only after failed_ is seen set, because the script's thread may still be writing
// the text before that.
std::string ScenarioRunner::failure() const { return failed_.load() ? failure_ : std::string(); }

// Sleeps in 2 ms slices so that a stop is noticed soon. False means stopped, and no reason is
// given; run() supplies one.
bool ScenarioRunner::sleepMs(double ms)
{
    int64_t end = nowUs() + static_cast<int64_t>(ms * 1000);
    while (nowUs() < end) {
        if (stop_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !stop_;
}

void ScenarioRunner::fail(int line, const std::string& reason)
{
    failure_ = "line " + std::to_string(line) + ": " + reason;
    std::fprintf(stderr, "SCRIPT FAIL %s\n", failure_.c_str());
    std::fflush(stderr);
    // Set last, after the text is complete, since failure() takes this flag as leave to read it.
    failed_ = true;
}

void ScenarioRunner::run()
{
    for (const ScenarioStep& s : sc_.steps) {
        std::string reason;
        if (stop_) {
            fail(s.line, "the run ended before this line");
            break;
        }
        if (!exec(s, reason)) {
            // Waits cut short by stop() return without a reason, so it is filled in here; a reason
            // that a step did give is kept.
            if (stop_ && reason.empty()) reason = "the run ended before this line finished";
            fail(s.line, reason);
            // A failed expectation ends the run the normal way.
            if (!stop_ && t_.platform) {
                // The step may have failed before the controller published its works, so this
                // looks for them every 10 ms, 3000 times, which is about 30 s, and then gives up.
                for (int i = 0; i < 3000 && !stop_; ++i) {
                    if (Works* w = t_.platform->works.load()) {
                        w->core.running = 0;
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            break;
        }
    }
    // Set after a failure as well, so it says that the script is over, not that it passed;
    // failure() tells the two apart.
    finished_ = true;
}

bool ScenarioRunner::exec(const ScenarioStep& s, std::string& why)
{
    const std::string& v = s.verb;
    // Read afresh at each call, because the pointer is null until the controller has started and
    // may appear during a wait.
    auto works = [&]() -> Works* { return t_.platform ? t_.platform->works.load() : nullptr; };
    auto need = [&](const void* piece, const char* what) {
        if (!piece) why = std::string(what) + " is not simulated in this run";
        return piece != nullptr;
    };
    // Waits until cond holds or ms pass; false (why set) on time-out or stop.
    auto within = [&](double ms, auto cond, const std::string& timeout) {
        int64_t end = nowUs() + static_cast<int64_t>(ms * 1000);
        for (;;) {
            // The condition is tried before the stop flag and the deadline, so a time of 0 still
            // makes one check, and something that came true during the last sleep counts.
            if (cond()) return true;
            if (stop_) return false;
            if (nowUs() >= end) {
                why = timeout;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    if (v == "wait") return sleepMs(s.num);
    if (v == "wait-ready")
        return within(
            s.num,
            [&] {
                Works* w = works();
                // All three must hold at the same moment: initialisation done, no start-up thread
                // requested, and the main screen showing.
                return w && w->core.initDone.load() == 1 && w->core.startInitThread.load() == 0 &&
                       w->ui.screenNum.load() == Screen::Main;
            },
            "the start-up countdown did not end");
    if (v == "press" || v == "down" || v == "up") {
        if (!need(t_.gpio, "the front panel")) return false;
        int k = static_cast<int>(s.num);
        if (v == "up") {
            t_.gpio->setKey(k, false);
            return true;
        }
        t_.gpio->setKey(k, true);
        if (v == "down") return true;
        bool ok = sleepMs(s.num2);
        // The key is released even when the hold was cut short by a stop, so that it does not stay
        // down.
        t_.gpio->setKey(k, false);
        return ok;
    }
    if (v == "freq" || v == "tx" || v == "drive" || v == "load" || v == "temp" || v == "amp-prot") {
        if (!need(t_.amp, "the amplifier")) return false;
        if (v == "freq") t_.amp->setFreq(s.num);
        if (v == "tx") t_.amp->setKeyed(s.num != 0);
        if (v == "drive") t_.amp->setDrive(s.num);
        if (v == "load") t_.amp->setLoad(true, {s.num, s.num2});
        // The script gives only the heat sink's temperature; the board's is read back and passed
        // again to keep it. amp-prot does the same with err1.
        if (v == "temp") t_.amp->setTemperatures(t_.amp->state().boardC, s.num);
        if (v == "amp-prot") t_.amp->injectStatus(static_cast<uint8_t>(s.num), t_.amp->state().err1);
        return true;
    }
    if (v == "mode") {
        if (!need(t_.station, "the station")) return false;
        t_.station->setMode(s.text);
        return true;
    }
    if (v == "key") {
        if (!need(t_.keyboard, "the service keyboard")) return false;
        if (!t_.keyboard->tap(SimKeyboard::codeOf(s.text))) {
            why = "key: the service keyboard is unplugged";
            return false;
        }
        return true;
    }
    if (v == "shot") {
        if (!need(t_.fb, "the screen")) return false;
        if (t_.fb->saveNow(t_.root + "/" + s.text) != 0) {
            why = "shot: cannot write " + s.text;
            return false;
        }
        return true;
    }
    if (v == "expect-frame" || v == "wait-frame") {
        // expect-frame: a frame sent from this step on; wait-frame: one sent at any time
        // of the run (a start-up frame that may come before or after the step begins).
        if (!need(t_.amp, "the amplifier")) return false;
        // Zero lets frames of the whole run match. For expect-frame the comparison relies on the
        // frames' us being stamped with the same clock as nowUs().
        int64_t from = v == "wait-frame" ? 0 : nowUs();
        return within(
            s.num,
            [&] {
                for (const SimAmpFrame& f : t_.amp->frames())
                    if (f.fromController && f.us >= from && f.frame.find(s.text) != std::string::npos) return true;
                return false;
            },
            "no amplifier frame with \"" + s.text + "\" within " + std::to_string(static_cast<long>(s.num)) + " ms");
    }
    if (v == "expect-request") {
        // A request the transceiver receives on its data link after this line ("TX2;").
        if (!need(t_.dataLink, "the data link")) return false;
        // The count of requests so far marks the start: with 7 already received, the search begins
        // at index 7. This needs a list that only grows.
        std::size_t from = t_.dataLink->requests().size();
        return within(
            s.num,
            [&] {
                std::vector<std::string> got = t_.dataLink->requests();
                for (std::size_t i = from; i < got.size(); ++i)
                    if (got[i].find(s.text) != std::string::npos) return true;
                return false;
            },
            "no data-link request with \"" + s.text + "\" within " + std::to_string(static_cast<long>(s.num)) +
                " ms");
    }
    if (v == "expect-log") {
        // Log lines are searched from the one the previous expect-log matched (or the
        // start of the run): a line logged during an earlier wait still counts, and a
        // sequence of expectations checks the order of the lines.
        std::string path = t_.root + "/log/syslog.txt";
        return within(
            s.num,
            [&] {
                // Opened again on each try, so a log that does not exist yet, or has grown since,
                // is picked up.
                std::ifstream in(path, std::ios::binary);
                if (!in) return false;
                in.seekg(logFrom_);
                std::string line;
                while (std::getline(in, line)) {
                    if (line.find(s.text) != std::string::npos) {
                        // The position just after the matched line, so the same line does not
                        // satisfy the next expect-log: a match on a first line of 9 characters and
                        // its newline gives 10.
                        logFrom_ = in.tellg();
                        if (logFrom_ < 0) logFrom_ = 0;
                        return true;
                    }
                }
                return false;
            },
            "no log line with \"" + s.text + "\" within " + std::to_string(static_cast<long>(s.num)) + " ms");
    }
    if (v == "wait-file") {
        std::string path = t_.root + "/" + s.text;
        // Existence alone is checked, so the file may still be empty or half written when the step
        // succeeds.
        return within(
            s.num, [&] { return ::access(path.c_str(), F_OK) == 0; },
            "no file " + s.text + " within " + std::to_string(static_cast<long>(s.num)) + " ms");
    }
    if (v == "expect-screen") {
        Screen want = static_cast<Screen>(static_cast<int32_t>(s.num));
        // Stays -1 in the message when the controller never published its works during the wait.
        int got = -1;
        bool ok = within(
            s.num2,
            [&] {
                Works* w = works();
                if (!w) return false;
                got = static_cast<int>(w->ui.screenNum.load());
                return w->ui.screenNum.load() == want;
            },
            "");
        // The message is built here, after the wait, because the screen last seen is not known
        // when within() is called. After a stop it is left to run().
        if (!ok && !stop_)
            why = "screen " + std::to_string(got) + ", expected " + std::to_string(static_cast<int>(s.num));
        return ok;
    }
    if (v == "end") {
        Works* w = nullptr;
        if (!within(60000, [&] { return (w = works()) != nullptr; }, "the controller did not start")) return false;
        // Asks the controller to finish, as run() does after a failure, and does not wait until it
        // has.
        w->core.running = 0;
        return true;
    }
    // parseStep() refuses unknown verbs, so this is reached by a verb that was added there without
    // a branch here.
    why = "unknown verb " + v;
    return false;
}
