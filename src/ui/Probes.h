// System probes: the facts the screens and the menu show that come from the operating
// system (CPU/GPU temperature, date and time, LAN state and offered UI version, the
// USB codec count, the two UI update scripts). Commands run through the Shell seam.
// ReadCPUTemp and ReadDataOra run on the supervisor thread, ReadLANconnection on the
// LAN probe thread, the update scripts on the front-panel thread.
#pragma once
#include <string_view>

struct Works;

// "my_temp": line 1 the CPU temperature, line 2 "temp=48.3'C" the GPU one. A command
// that cannot run, or a line too short for its value, keeps the old value.
void ReadCPUTemp(Works* works);
// dateTimeText "%Y-%m-%d %H:%M:%S" of local time, rewritten once per second at most.
void ReadDataOra(Works* works);
// "my_zant": lanText from the last line ("No Conn" when none); from the first line the
// offered UI version and the firmware it needs decide uiUpdateState (0, 1, 2).
void ReadLANconnection(Works* works);
// Number of USB devices of the codec's vendor ("lsusb | grep 0d8c"); 0 on failure.
int Get_AudioOXA(Works* works);
// The UI update script, and its service variant: 0 success ("ALLOK"), the code of a
// "ZANTE" line (its preceding line kept in swUpdateText), or -1.
int ReadSystemGetpack(Works* works);
int ReadSystemGetpack2(Works* works);
// The script output parser behind both (exposed for the tests).
int ParseGetpackOutput(Works* works, std::string_view output);

float ConversionCelsius_to_Fahrenheit(float t);
