// The soft keys and screens of the front panel: the button table and its label
// refreshers, the key decoder and its screen machine, the painters of the main area,
// the status page and the transmit indicator, and the error and warning manager.
// DecodeTasto runs on the front-panel thread; LoadButtons and the painters on the
// supervisor thread; the label refreshers are also entered from the link thread.
#pragma once
#include "core/Shared.h"

#include <cstdint>

struct Works;

// --- button table and labels (Buttons.cpp)

// Attenuator words by step 0..3, and index 4 for the amplifier in standby.
const char* AttVectStr(int index);
// Interface labels of ModeWorkIdx 0..2 ("" for any other value).
const char* MODEwork(int mode);

// Fills the button table, the error descriptors and menuCount; once at start-up.
void InitMenuNova(Works* works);
// Copies the interface label of mode 0..2 into dst; any other mode leaves dst as it was.
void GetLblInterface(int mode, SharedText<12>& dst);
// Settings used as table indexes or bounds, limited to their ranges (each fix logged):
// MAXbank 2..20, NumBanco below MAXbank, the attenuator steps 0..3, SaveScreenIdx 0..5,
// AutoTuneMaxCicli 0..4, the long-press time 0.3..5 s.
void ClampUiSettings(Works* works);

// Label refreshers: each writes only while its screen is shown.
void SetModeWorkLabel(Works* works);
void SetAttenuatorLabel(Works* works);
void LabelByPassATU(Works* works);
void LabelByPassNova(Works* works, const char* text);
void ImpostaLblManuale(Works* works);
void LabelSAVEATU(Works* works);
void LblCOPY(Works* works);
void LblRESET(Works* works);
void LblMenuAntenna(Works* works);
// The main screen's antenna label after an automatic antenna change ("Auto %d").
void LabelAutoAntenna(Works* works, int antenna);

// 1 when a code other than the temperature alarms (2, 22, 23, 24) is listed, else 0.
int VerifyError(Works* works);
// Draws the soft-key bar and the rest of the screen into the work buffer (under the
// frame lock); the caller shows the work buffer afterwards.
void LoadButtons(Works* works);

// --- key decoding (Keys.cpp)

// One key code from the front-panel thread: key 1..6, longFlags bit k-1 for the long
// press (or a repeat) of key k, 0 for a short press. Non-zero asks for a repeat.
int DecodeTasto(Works* works, int key, int longFlags);
// Closes the status page (1) or does nothing (0).
int EscFromStatus(Works* works);
// Loads the background image of the current view.
void SetWorkImg(Works* works);
// The TUNE keys of the tuner screen: start or abort the search.
void GoTune(Works* works);
// Loads a named full-screen image as background and copies it into the work buffer.
void LoadBackground(Works* works, const char* name);

// uiMsgFlags bits
constexpr uint32_t kMsgSecondFunction = 0x01;  // "Entering second function..."
constexpr uint32_t kMsgBypassNotSaved = 0x02;  // "ATU ByPass not saved!"
constexpr uint32_t kMsgLocalMode = 0x04;       // "Set to Local Mode: ..."
constexpr uint32_t kMsgUpdate = 0x08;          // software update chosen in the menu
constexpr uint32_t kMsgLocked = 0x10;          // "Locked operation."
constexpr uint32_t kMsgTuneOff = 0x20;         // "TUNE not Enabled."
constexpr uint32_t kMsgBypassActive = 0x40;    // "ByPass active."
constexpr uint32_t kMsgWaitTune = 0x80;        // "Waiting for Tune..."

// overlayFlags bits
constexpr uint8_t kOverlayStatus = 0x01;
constexpr uint8_t kOverlayBank = 0x02;
constexpr uint8_t kOverlayFilter = 0x04;
constexpr uint8_t kOverlayRemote = 0x08;  // the menu's remote page

// --- painters (Screens.cpp)

// Main area, one-line messages, power-off and firmware-update lines.
void DrawParameters(Works* works);
// The one-line message of the main screen now, nullptr when none.
const char* MainScreenMessage(Works* works);
// The status page (overlay bit 0).
void ViewStatusInfo(Works* works);
// The red TX box while transmitting.
void ViewStatusTX(Works* works);

// --- errors and warnings (ErrorManager.cpp)

// The RESET key: 1 when it handled something, 0 when there was nothing to reset.
int GPIO_Errori(Works* works);
void GestErrore(Works* works);
void ResetBiasCmd(Works* works);
void VerificaEsistonoErrori(Works* works);
// On the status reply that follows the recovery commands (link thread).
void GestErroreSerial(Works* works);
void ClearDisplayError(Works* works);
void GestErroreRemote(Works* works);
// The error tiles above the key bar.
void DrawError(Works* works);
