// The parameter menu: a flat list of 33 entries (group, setting) browsed on screen 1 and
// changed on screen 2; confirming saves the settings or runs the entry's action (remote
// on/off, factory reset, remote service, UI and firmware updates, power off); the
// read-only "Remote Password" opens the remote page (screen 14) instead. Runs on the
// front-panel thread; the value texts are also read by the painter (supervisor).
#pragma once
#include "core/Shared.h"
#include "core/Works.h"

#include <cstddef>
#include <cstdint>

struct Works;

struct MenuParItem {
    const char* label;
    uint8_t readOnly;  // 1: ENTER does not open the item
    uint8_t ipEdit;    // 1: an IPv4 address edited octet by octet
};

// One row of the menu: what it shows, how its keys change it, and its limits.
struct MenuParEntry {
    int32_t id;  // shown before the group
    const char* group;
    MenuParItem item[1];
    int32_t itemCount;
    void (*text)(Works*, char* out, std::size_t len);  // the value text
    int (*change)(Works*, int op);                       // 1 when the key may repeat while held
    const char* setting;  // the setting the row changes, kept in its registry range after every key (or nullptr)
    void (*check)(Works*);  // a check after every key over more than the row (or nullptr)
};

constexpr int kMenuEntries = 33;
extern const MenuParEntry menuPar[kMenuEntries];

// The rows, in the order of the menu.
enum MenuRow : int {
    kRowMaxBank = 0, kRowFilters = 1, kRowUseMode = 2, kRowPassword = 3, kRowLongPress = 4,
    kRowScreenSaver = 5, kRowPeakOn = 6, kRowPeakRelease = 7, kRowTuneOn = 8, kRowTuneAtt = 9,
    kRowTargetSwr = 10, kRowTuneTimeout = 11, kRowAtuInstalled = 12, kRowPowerUnits = 13,
    kRowTempUnits = 14, kRowViewTx = 15, kRowRefLev = 16, kRowRefPos = 17, kRowPointDiv = 18,
    kRowOffset = 19, kRowIp = 20, kRowSubnet = 21, kRowGateway = 22, kRowDns = 23,
    kRowAlarm1 = 24, kRowAlarm2 = 25, kRowFanMode = 26, kRowFreqPeriod = 27, kRowFactory = 28,
    kRowRemoteService = 29, kRowUiUpdate = 30, kRowFwUpdate = 31, kRowTurnOff = 32,
};

// ModifyParameter ops (key 6, 4, 5, 2, 3).
constexpr int kOpEnter = 0, kOpMinus = 1, kOpPlus = 2, kOpLeft = 3, kOpRight = 4;

// fwUpdateFlags bits used by the menu.
constexpr uint8_t kFwUpdateArmed = 0x01;    // amplifier firmware update chosen
constexpr uint8_t kRemoteServiceArmed = 0x02;
constexpr uint8_t kFwUpdateMode = 0x04;     // the microcontroller is in update mode
constexpr uint8_t kUiUpdateArmed = 0x08;

// Writes the value text of an entry into out (len bytes, always terminated).
void LoadParameterMenu(Works* works, char* out, std::size_t len, int entry, int item);
// Applies op to the selected entry menuSel; 1 when the key may repeat while held.
int ModifyParameter(Works* works, int op);
// One key on an address: 1 octet - 1, 2 octet + 1 (wrapping as bytes), 3 cursor left
// (0 to 3), 4 cursor right (3 to 0). Returns the new cursor.
int ModifyIP(int op, int cursor, At<uint8_t>* octets);

// Keys 1..6 on screens 1 (browse) and 2 (change value), called by DecodeTasto;
// longFlags as DecodeTasto gets it. Returns non-zero to ask for a repeat.
int MenuKey(Works* works, int key, int longFlags);

// True for the row whose key 5 ("TLS") opens a page to look at: "Remote Password" opens
// the remote page (screen 14) with the TLS port and the certificate's fingerprint.
bool MenuRowOpensPage(int row);

// The menu list, the update messages (screens 1 and 2) and the remote page (screen 14),
// drawn by DrawParameters.
void DrawMenu(Works* works);
