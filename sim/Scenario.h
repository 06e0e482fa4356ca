// The scenario runner: a script of timed actions against the simulators and the
// running controller (tarvik-sim --script, and the system tests). Parsed before the
// controller starts; run on a thread of its own.
#pragma once
#include <atomic>
#include <string>
#include <thread>
#include <vector>

struct Platform;
class SimAmp;
class SimDataLink;
class SimFb;
class SimGpio;
class SimKeyboard;
class SimStation;

struct ScenarioStep {
    int line = 0;
    std::string verb;
    std::vector<std::string> args;  // the arguments as parsed (text of expect-* joined)
    double num = 0, num2 = 0;       // numbers of the verb (ms, key, Hz, W, R/X, ...)
    std::string text;               // text of expect-frame / expect-log, name of shot, ...
};

struct Scenario {
    std::vector<ScenarioStep> steps;
};

// Parses a script; on a refused line returns false with "line N: reason" in error.
bool ParseScenario(const std::string& script, Scenario& out, std::string& error);
bool LoadScenario(const std::string& path, Scenario& out, std::string& error);

// What a script acts on; a null piece makes its verbs fail at run time with a reason.
struct ScenarioTargets {
    Platform* platform = nullptr;  // reaches the running controller's record
    SimGpio* gpio = nullptr;
    SimAmp* amp = nullptr;
    SimFb* fb = nullptr;
    SimKeyboard* keyboard = nullptr;  // the service keyboard
    SimDataLink* dataLink = nullptr;  // the transceiver's data link (its requests)
    SimStation* station = nullptr;    // the transceiver behind every simulated peer
    std::string root;              // the sandbox: shots, log/syslog.txt
};

class ScenarioRunner {
public:
    ScenarioRunner(Scenario scenario, ScenarioTargets targets);
    ~ScenarioRunner();
    // Runs the steps in order on a thread; a failed line prints "SCRIPT FAIL line N: ..."
    // to standard error and ends the run the normal way.
    void start();
    // Stops a script still running (the run has ended); its unreached lines fail.
    void stop();
    void join();
    bool finished() const { return finished_.load(); }
    bool failed() const { return failed_.load(); }
    std::string failure() const;  // "line N: reason"

private:
    void run();
    bool exec(const ScenarioStep& s, std::string& reason);
    bool sleepMs(double ms);  // false when stopped
    void fail(int line, const std::string& reason);

    Scenario sc_;
    ScenarioTargets t_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> failed_{false};
    long long logFrom_ = 0;  // syslog offset after the line the last expect-log matched
    std::string failure_;  // written by the runner thread before failed_ is set
};
