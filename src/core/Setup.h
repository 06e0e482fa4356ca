// The settings record behind works and the setup.txt file: read at start-up,
// rewritten whole by any thread that changes a setting (one writer at a time).
#pragma once
#include "core/Shared.h"

#include <atomic>
#include <string>
#include <string_view>

struct Works;

// The settings that have no field of their own in works, and three run-time states kept
// beside them (dataLinkOn, ft817LinkOn, spectrumOn: no line of the file). Every other
// setting lives only in its works field; the settings registry (Setup.cpp) names it.
// Flags are the characters '0' and '1'; texts hold the file's texts.
struct Setup {
    std::atomic<char> EnableKeyb{0}, EnableSpi{0}, EnableTouch{0}, DelayedTouch{0};
    std::atomic<char> EnableRead{0}, EnableWrite{0}, EnableCAT{0}, dataLinkOn{0};
    std::atomic<char> EnableLinear{0}, EnableTime{0}, EnableGPIO{0}, WebSocket{0};
    std::atomic<char> TcpPlain{0};  // '1': the plain (non-TLS) remote port is served too
    SharedText<10> Pitch;
    SharedText<4> Quality;
    SharedText<20> AudioIn;
    std::atomic<char> EnableFFT{0}, spectrumOn{0}, Enable1600{0};
    SharedText<2> InChannels;
    SharedText<20> AudioOut;
    SharedText<16> Server;
    SharedText<13> CatPort;
    SharedText<13> SerPort;
    SharedText<13> LinPort;
    std::atomic<char> ft817LinkOn{0};
    SharedText<13> CatSerialPort;
    std::atomic<char> AutoTuneTipo{0};
    std::atomic<float> ChunkTime{0};      // ms
    std::atomic<float> BufferingTime{0};  // ms
};

// True when the flag holds the character '1'.
inline bool flagOn(const std::atomic<char>& f) { return f.load() == '1'; }

// Defaults of works and of every setting (InitGlobalVar).
void initSetup(Works* works);
// The settings' defaults from the registry, and the run-time values that follow from them.
void applySettingDefaults(Works* works);
// Every setting at its default, then /opt/set/setup.txt (recreated from the defaults when
// missing), then the run-time values that follow from the settings in force, as one step
// under the settings lock. Only settings and what follows from them change. A file that
// holds no setting line at all is kept as setup.txt.bad-<time> and logged before the
// defaults are written over it.
void readSetup(Works* works);
// Rewrites setup.txt whole from the settings' fields. 0, or -1 when nothing was written
// (logged).
int writeSetup(Works* works);
// Factory reset of the settings, as the first start sets them: every setting back to its
// default but those kept on a factory reset (settingKeptOnFactoryReset); the given remote
// passphrase stored, and the file rewritten, as one step under the settings lock (no save
// from another thread can come between them). Only settings change: live state in works
// is kept.
void factoryResetSetup(Works* works, const char* passphrase);

// The settings read from text, as readSetup reads a file (no defaults, no summary), and
// the run-time values that follow; the entry point for feeding bytes to the parser directly.
void parseSetupText(Works* works, std::string_view text);
// The 76 lines writeSetup writes, from the settings' fields.
std::string formatSetupText(Works* works);

// The settings registry, by the name of a setting (its key without ": ").
// Number of settings (lines of the file) and the name of the i-th, in the file's order.
int settingCount();
std::string settingName(int i);
// The default as its line holds it; false for an unknown name.
bool settingDefault(std::string_view name, std::string& def);
// The range of a numeric setting, in the units of its field (a line outside it is
// refused); false for a text or an unknown name.
bool settingRange(std::string_view name, double& lo, double& hi);
// A setting the factory reset leaves as it is (it only starts at zero with the record).
bool settingKeptOnFactoryReset(std::string_view name);
// A numeric setting's value in its field's units; false for a text or an unknown name.
bool settingValue(Works* works, std::string_view name, double& v);
// Sets a numeric setting (saturated to what its field holds, not to its range).
bool setSettingValue(Works* works, std::string_view name, double v);
// Brings a numeric setting into its range; true when it had to move.
bool clampSetting(Works* works, std::string_view name);

// The read-only storage convention for every writer of a file under /opt/set:
// remount read-write (only where /opt/set is a partition of its own; a plain directory
// is written as it is), write the whole content to a temporary file in the same
// directory, sync, rename it over the target, remount read-only. devicePath is the
// path as the device sees it (e.g. "/opt/set/setup.txt"). Returns 0 on success,
// -1 when nothing was written (remount or file failure).
int StoreSetFile(Works* works, std::string_view devicePath, std::string_view content,
                 unsigned mode = 0644);

// Appends one record to a file under /opt/set, under the writers' lock with the same
// remounts: one write with O_APPEND, then fsync. A missing file is created whole by
// temporary file + rename, with header first; an empty one gets the header too.
// Returns 0, or -1 when nothing was written.
int AppendSetFile(Works* works, std::string_view devicePath, std::string_view header,
                  std::string_view record, unsigned mode = 0644);

// Removes the temporary files an interrupted write left in /opt/set ("*.tmp.*"),
// through the storage convention (remounts only when there is one). Start-up only,
// before any writer runs. Returns the number removed, or -1 when the remount failed.
int RemoveStaleTempFiles(Works* works);
// Logs which case of the convention applies on this system (start-up).
void LogSetStorage(Works* works);

// Runs one shell command (a removal) on /opt/set made writable, under the same writers'
// lock: remount read-write, the command, remount read-only. Returns the command's status,
// or -1 when the read-write remount failed (the command is then not run).
int RunOnSetPartition(Works* works, const std::string& command);

// Writes a file by temporary file + fsync + rename (no remounts); 0 or -1. A writer
// with a remount sequence of its own holds works->core.storeMutex (files under
// /opt/set) or works->core.rootPartitionLock (the root file system) around it.
int ReplaceFileAtomically(Works* works, const std::string& path, std::string_view content,
                          unsigned mode);

// Clamps MaxTemperature to 20..MaxTempAllowed and MaxTemperature2 to 20..MaxTempAllowed2;
// runs after every settings read, at start-up and from the menu.
void VerifyTemperature(Works* works);
