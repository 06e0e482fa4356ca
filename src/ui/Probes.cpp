// The system probes. Every parse is bounded: a field read at fixed positions yields
// no value when the line is too short for it, never a read past the line.
#include "ui/Probes.h"

#include "core/Log.h"
#include "core/Works.h"
#include "platform/Platform.h"
#include "platform/Shell.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <vector>

namespace {

// Output lines as fgets with a buffer of bufLen would give them: at most bufLen - 1
// characters each (a longer line continues as the next one), newline kept.
std::vector<std::string> lines(const std::string& out, std::size_t bufLen)
{
    std::vector<std::string> v;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t nl = out.find('\n', pos);
        std::size_t end = nl == std::string::npos ? out.size() : nl + 1;
        std::size_t n = std::min(end - pos, bufLen - 1);
        v.push_back(out.substr(pos, n));
        pos += n;
    }
    return v;
}

// The characters [from, from + n) of a line, or false when the line is shorter.
bool field(const std::string& line, std::size_t from, std::size_t n, std::string& out)
{
    if (line.size() < from + n) return false;
    out = line.substr(from, n);
    return true;
}

// A number at [from, from + n): the line must reach from; a field cut by the line's
// end is read as far as it goes ("01.025" has minor "25").
bool fieldInt(const std::string& line, std::size_t from, std::size_t n, int& v)
{
    if (line.size() <= from) return false;
    v = std::atoi(line.substr(from, n).c_str());
    return true;
}

// Runs a probe command; false (logged) when it could not be started. A probe run
// every second passes its failure flag: the failure is then logged once, not each
// second, and its end is logged too.
bool runProbe(Works* w, const char* cmd, std::string& out, At<uint8_t>* failed = nullptr)
{
    Shell* sh = w->platform ? w->platform->shell : nullptr;
    int rc = sh ? sh->capture(cmd, out) : -1;
    if (rc < 0) {
        if (!failed || failed->load() == 0) {
            if (!sh)
                logError("probe %s: no shell", cmd);
            else
                logError("probe %s could not be started, values kept", cmd);
        }
        if (failed) *failed = 1;
        return false;
    }
    if (failed && failed->load() != 0) {
        logInfo("probe %s answers again", cmd);
        *failed = 0;
    }
    return true;
}

int runGetpack(Works* w, const char* script)
{
    w->ui.swUpdateText.set("0");
    std::string out;
    if (!runProbe(w, script, out)) return -1;
    return ParseGetpackOutput(w, out);
}

}  // namespace

float ConversionCelsius_to_Fahrenheit(float t) { return t * 9.0f / 5.0f + 32.0f; }

void ReadCPUTemp(Works* w)
{
    std::string out;
    if (!runProbe(w, "my_temp", out, &w->ui.cpuProbeFailed)) return;
    std::vector<std::string> l = lines(out, 32);
    if (!l.empty() && !l[0].empty() && l[0] != "\n") w->ui.cpuTemp = static_cast<float>(std::atof(l[0].c_str()));
    std::string g;
    // "temp=48.3'C": the value stands at positions 5..8.
    if (l.size() > 1 && field(l[1], 5, 4, g)) w->ui.gpuTemp = static_cast<float>(std::atof(g.c_str()));
}

void ReadDataOra(Works* w)
{
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    std::time_t t = tv.tv_sec;
    struct tm lt;
    ::localtime_r(&t, &lt);
    if (lt.tm_sec == w->ui.seconds_last) return;
    w->ui.seconds_last = lt.tm_sec;
    char buf[80];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
    w->ui.dateTimeText.set(buf);
}

void ReadLANconnection(Works* w)
{
    w->ui.uiUpdateState = 0;
    w->ui.lanText.set("No Conn");
    std::string out;
    if (!runProbe(w, "my_zant", out)) return;
    std::vector<std::string> l = lines(out, 32);
    if (l.empty()) return;
    std::string lan = l.back();
    // Newlines and tabs end the text.
    std::size_t cut = lan.find_first_of("\n\t");
    if (cut != std::string::npos) lan.resize(cut);
    w->ui.lanText.set(lan);
    if (lan.rfind("No", 0) == 0) return;

    // Version line "01.026   002.005": offered UI major (1..2), minor (4..6), then after
    // the blanks the needed firmware major (3 chars), one separator, minor (3 chars).
    const std::string& v = l.front();
    int offMaj = 0, offMin = 0;
    if (!fieldInt(v, 1, 2, offMaj) || !fieldInt(v, 4, 3, offMin)) {
        logError("my_zant: version line too short, no update state");
        return;
    }
    if (offMaj == 10) offMaj = 1;
    std::size_t p = 7;
    while (p < v.size() && (v[p] == ' ' || v[p] == '\t')) ++p;
    int needMaj = 0, needMin = 0;
    if (!fieldInt(v, p, 3, needMaj) || !fieldInt(v, p + 4, 3, needMin)) {
        logError("my_zant: firmware field missing, no update state");
        return;
    }
    w->ui.fwNeedMajor = needMaj;
    w->ui.fwNeedMinor = needMin;
    std::string ver = w->core.version.get(), fw = w->amp.fwVersion.get();
    int curMaj = 0, curMin = 0, fwMaj = 0, fwMin = 0;
    if (!fieldInt(ver, 1, 2, curMaj) || !fieldInt(ver, 4, 3, curMin)) return;
    bool fwKnown = fieldInt(fw, 1, 3, fwMaj) && fieldInt(fw, 5, 3, fwMin);
    int state = 0;
    if (offMaj > curMaj || (offMaj == curMaj && offMin > curMin)) {
        state = 1;
        // A firmware not reported yet counts as older: the update waits for it.
        if (!fwKnown || fwMaj < needMaj || (fwMaj == needMaj && fwMin < needMin)) state = 2;
    }
    if (state == 1 || state == 2) w->ui.uiUpdateState = state;
}

int Get_AudioOXA(Works* w)
{
    std::string out;
    Shell* sh = w->platform ? w->platform->shell : nullptr;
    int rc = sh ? sh->capture("lsusb | grep 0d8c", out) : -1;
    if (rc < 0) {
        errOut("Error opening pipe.\n");
        return 0;
    }
    int count = 0;
    for (std::string line : lines(out, 1024)) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        errOut("----------------- %s\n", line.c_str());
        ++count;
    }
    // grep finding nothing exits 1 with no output; any other failure is a pipe error.
    if (rc > 1) {
        errOut(" Error!\n");
        return 0;
    }
    return count;
}

int ParseGetpackOutput(Works* w, std::string_view output)
{
    int result = -1;
    std::string prev;
    for (const std::string& line : lines(std::string(output), 128)) {
        if (line.rfind("ALLOK", 0) == 0) {
            result = 0;
            break;
        }
        if (line.rfind("ZANTE", 0) == 0) {
            std::string keep = prev;
            std::size_t nl = keep.find('\n');
            if (nl != std::string::npos) keep.resize(nl);
            w->ui.swUpdateText.set(keep);
            result = line.size() > 10 ? std::atoi(line.c_str() + 10) : 0;
        }
        prev = line;
    }
    return result;
}

int ReadSystemGetpack(Works* w) { return runGetpack(w, "/opt/Tarvik/getpack.sh"); }
int ReadSystemGetpack2(Works* w) { return runGetpack(w, "/opt/Tarvik/getpack2.sh"); }
