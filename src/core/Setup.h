// The settings record behind works and the setup.txt file: read at start-up,
// rewritten whole by any thread that changes a setting (one writer at a time).
#pragma once
#include "core/Shared.h"

#include <atomic>
#include <string>
#include <string_view>

struct Works;

// Flags are the characters '0' and '1'; texts hold the file's texts.
struct Setup {
    std::atomic<char> EnableKeyb{0}, EnableSpi{0}, EnableTouch{0}, DelayedTouch{0};
    std::atomic<char> EnableRead{0}, EnableWrite{0}, EnableCAT{0}, dataLinkOn{0};
    std::atomic<char> EnableLinear{0}, EnableTime{0}, EnableGPIO{0}, WebSocket{0};
    SharedText<10> Pitch;
    SharedText<4> Quality;
    SharedText<20> AudioIn;
    std::atomic<char> EnableFFT{0}, spectrumOn{0}, Enable1600{0};
    SharedText<3> Divide;
    SharedText<2> InChannels;
    SharedText<10> AudioCompress;
    SharedText<20> AudioOut;
    SharedText<16> Server;
    SharedText<13> CatPort;
    SharedText<13> SerPort;
    SharedText<13> LinPort;
    std::atomic<char> NumAntenna{0}, EnablePwrPeak{0}, TempMode{0}, FreqSensIn{0};
    SharedText<5> FreqPeriodTime;
    std::atomic<char> Attenuator{0}, AttenuatorTune{0};
    SharedText<6> SWRescAutoTune;
    std::atomic<char> ViewTimeStr{0}, ViewTemp{0};
    SharedText<6> MaxTemperature;
    SharedText<6> MaxTemperature2;
    std::atomic<char> AutoTuneMaxCicli{0}, PowerUnits{0}, SaveScreenIdx{0}, AutoTuneMode{0};
    SharedText<6> MaxTempAllowed, MaxTempAllowed2, PSpar1, PSpar2, PSpar3, PSpar4;
    std::atomic<char> Isteresi1{0}, Isteresi2{0};
    SharedText<6> OffsetPlot, RefLevelPlot, RefPosPlot, PointDivPlot;
    std::atomic<char> ft817LinkOn{0};
    SharedText<13> CatSerialPort;
    SharedText<4> TUNEenabled, NumBanco;
    SharedText<6> GMpar1, GMpar2, Peak_media, Peak_ValDec, Peak_TimeDec, Peak_Time;
    SharedText<4> MAXbank;
    SharedText<6> BTN_longpress_Time;
    std::atomic<char> EnableDebug{0}, EnableLOGTemp{0};
    SharedText<6> AudioBuffers;
    std::atomic<char> AutoTuneTipo{0};
    SharedText<6> CPUTempVentola, CPUPercVentola;
    std::atomic<float> ChunkTime{0};      // ms
    std::atomic<float> BufferingTime{0};  // ms
    std::atomic<char> FANmode{0}, ViewType{0}, ViewTX{0};
};

// True when the flag holds the character '1'.
inline bool flagOn(const std::atomic<char>& f) { return f.load() == '1'; }

// Defaults of works and of every setting.
void initSetup(Works* works);
// initSetup, then /opt/set/setup.txt (recreated from the defaults when missing), as one
// step under the settings lock.
void readSetup(Works* works);
// Copies the works values into the record and rewrites setup.txt whole. 0, or -1 when
// nothing was written (logged).
int writeSetup(Works* works);
// Factory reset of the settings, as the first start sets them (initSetup): every setting
// with a default of its own back to it, the settings that only start at zero keep their
// values; the given remote passphrase stored, and the file rewritten, as one step under
// the settings lock (no save from another thread can come between them). Only settings
// change: live state in works is kept.
void factoryResetSetup(Works* works, const char* passphrase);

// The settings read from text, as readSetup reads a file (no initSetup, no summary);
// the entry point for feeding bytes to the parser directly.
void parseSetupText(Works* works, std::string_view text);
// The 76 lines writeSetup writes, from the current record (after copying works values).
std::string formatSetupText(Works* works);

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
