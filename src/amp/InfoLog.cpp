// Device info file and temperature log. Entered from the link thread and the
// supervisor; one log operation (delete or append) at a time.
#include "amp/InfoLog.h"

#include "core/Log.h"
#include "core/Setup.h"
#include "platform/Paths.h"
#include "platform/Platform.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

const char* const kTempLogHeader = ";TX,Temp1,Temp2,FDD,SWR\n";

namespace {

constexpr const char* kInfoPath = "/opt/set/info.txt";
constexpr const char* kTempLogPath = "/opt/set/LOGtemp.txt";

// Amplifier supply voltage from the panel's ADC byte (the front panel's conversion).
float supplyVoltage(Works* w, uint8_t adc)
{
    double k = w->amp.powerClass == '1' ? 348.0 : 118.0;
    return static_cast<float>((adc & 0xFF) * 3.3 * k / 255.0 / 18.0);
}

}  // namespace

std::string FormatInfoText(Works* w)
{
    uint8_t region = w->amp.regionCode;
    uint8_t power = w->amp.powerClass;
    const char* type = region == '0' ? "EU" : region == '1' ? "USA" : "";
    const char* maxPower = power == '0' ? "60W" : power == '1' ? "120W" : "";
    std::string version = w->core.version.get(), fw = w->amp.fwVersion.get(), hw = w->amp.hwVersion.get();
    std::string serial = w->amp.serialText.get(), company = w->amp.serialText2.get();
    char a[256], b[256];
    std::snprintf(a, sizeof a, "SW ver. %s\nFW ver. %s\nHW ver. %s\n", version.c_str(), fw.c_str(),
                  hw.c_str());
    std::snprintf(b, sizeof b, "Serial Number: %s \nCompany: %s\nTYPE: %s\nMAXPOWER: %s\n",
                  serial.c_str(), company.c_str(), type, maxPower);
    return std::string(a) + b;
}

int WrInfoFile(Works* w) { return StoreSetFile(w, kInfoPath, FormatInfoText(w)); }

std::string FormatTempRecord(Works* w, bool protection)
{
    std::string date = w->ui.dateTimeText.get();
    const AmpMeasures m = w->amp.measures.read();
    char rec[256];
    std::snprintf(rec, sizeof rec, "%s , %d,%04.01f,%04.01f,%02.01fW,%03.02f,%04.01fV,%04.01fA%s",
                  date.c_str(), (w->amp.statusB & 0x01) ? 1 : 0, static_cast<double>(m.tempBoard),
                  static_cast<double>(m.tempHeatsink), static_cast<double>(m.pwrFwd), static_cast<double>(m.swr),
                  static_cast<double>(supplyVoltage(w, w->ui.panelReply[3])), m.currentRaw / 4096.0 * 14.05,
                  protection ? " -> protezione attiva\n" : "\n");
    return rec;
}

int LogTempFunction(Works* w, int kind)
{
    if (kind == -1) {
        // A missing log is not an error: the status of the removal is not looked at.
        MutexLock g(w->tables.tempLogMutex);
        return RunOnSetPartition(w, "rm /opt/set/LOGtemp.txt") < 0 ? -1 : 0;
    }
    if (kind != 0 && kind != 1) {
        logError("LogTempFunction: kind %d is not -1, 0 or 1", kind);
        return -1;
    }
    MutexLock g(w->tables.tempLogMutex);
    // One record is appended: the cost of a record does not grow with the log, and the
    // log is never held twice on a small partition.
    return AppendSetFile(w, kTempLogPath, kTempLogHeader, FormatTempRecord(w, kind == 1));
}
