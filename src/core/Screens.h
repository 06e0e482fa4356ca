// The screens of the front panel. The value is the screen's number (screenNum),
// which is also its row of the panel's button table.
#pragma once
#include <cstdint>

enum class Screen : int32_t {
    Main = 0,           // the main screen (one of the views)
    Menu = 1,           // parameter menu, browsing
    MenuValue = 2,      // parameter menu, changing a value
    Tuner = 3,
    ManualTune = 4,
    BankTable = 6,
    BankEdit = 7,
    SaveTune = 8,
    BankUtilities = 9,
    BankCopy = 10,
    BankReset = 11,
    FilterTable = 12,
    StatusPage = 13,
    RemotePage = 14,    // parameter menu: the remote page (TLS port, certificate fingerprint)
};
