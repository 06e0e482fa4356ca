// The transceiver parameter record (52 int32 fields) and the requests the data link
// sends to the transceiver. Decoding runs on the data-link thread; getParameters is
// entered by the supervisor and the start-up routine; the request bits are set by
// the key, search and supervisor threads.
#pragma once
#include <cstdint>
#include <string>

struct Works;

// Field indexes of the record (byte offset / 4).
namespace RP {
enum : int {
    stateBit6, vfoBActive, freqIsVfoB, freqCurrent, freqValue, freqA, freqB, freqOther, freqPrev,
    freqLast, txIndication, splitB, byte9Bit4, modeCurrent, modeValue, modeA, modeB, volumeSelect,
    byte10Bit3, byte10Bit2, byte10Bit1, reserved21, audioGate, squelch, byte12Bit2, byte13Low,
    byte12Low, byte12Mid, filterIndex, nr, nb, byte13Bit5, byte13Bit4, set16, set17, set18, set19a,
    set19b, att, lp, an, byte20Bit0, volume, volumeAux, volumeSide, offsetMode, level, offsetHz,
    byte11Bit5, byte11Bit4, freqOtherFlag, byte0Bits23,
    count
};
}  // namespace RP
static_assert(RP::count == 52);

// The setting rule of the switchable fields: v > 0 is stored; 0 stores the negative of
// the previous absolute value (off, remembering it); a field then 0 takes its default.
void applySettingRule(int32_t& field, int32_t received, int32_t defaultValue);

// Decodes one parameter payload into the record (first: zero the record first).
// Returns true when the audio gate is reported closed (the playback ring resets).
bool decodeCmdParameters(int32_t* record, const uint8_t* payload, int length, bool first);

// Copies the whole record, one publication of the data link, without a lock; always
// true.
bool getParameters(int32_t* destination, Works* works);

// The request texts the data link sends.
constexpr const char* kReqRx = "RX;";
constexpr const char* kReqTune = "TU120;TX2;";

// autoTuneFlags bits served by the data link.
constexpr uint8_t kAtfRxRequest = 0x04;   // return to receive, answered by bit 3
constexpr uint8_t kAtfRxSent = 0x08;
constexpr uint8_t kAtfTuneRequest = 0x20; // tune carrier, answered by bit 6
constexpr uint8_t kAtfTuneSent = 0x40;
// txKeyFlags bits.
constexpr uint8_t kTxkRequest = 0x01;
constexpr uint8_t kTxkTransmit = 0x02;
constexpr uint8_t kTxkAntennaAsked = 0x10;
constexpr uint8_t kTxkAntennaConfirmed = 0x20;

// Clears, then sets, bits of txKeyFlags as one atomic step, so that the data link never
// serves a half-made request.
void ChangeTxKeyFlags(Works* works, uint8_t clear, uint8_t set);
// One supervisor tick of the hold after a key request's RX (nothing when it has run out).
void CountDownTxHold(Works* works);
// The amplifier reported its antenna: a transmit test that asked for it may key now.
void ConfirmAntennaRequest(Works* works);

// Sends the requested commands, in their order, through write (false: write failed,
// the command is abandoned). Entered by the data-link thread after each message.
void ServeRequests(Works* works, bool (*write)(Works*, const std::string&));
