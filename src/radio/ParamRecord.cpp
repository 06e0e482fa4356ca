// The transceiver parameter record: decoding of a parameter payload with the setting
// rule, the supervisor's copy, and the requests served after each data-link message.
#include "radio/ParamRecord.h"

#include "core/Log.h"
#include "core/Shared.h"
#include "core/Works.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns a parameter payload into the shared record of 52 integers and sends the commands that
// other threads have requested through flag bits. The decoder works through the payload from byte
// 0 upwards and updates only the fields whose bytes are present and carry their marker bits, so
// the record keeps earlier values for the rest. Readers take a snapshot of the record instead of
// touching the live one. Requests travel the other way: a bit is set, ServeRequests writes the
// text, and the bit is cleared only once the write has succeeded.
void applySettingRule(int32_t& field, int32_t received, int32_t defaultValue)
{
    if (received > 0) {
        field = received;
        return;
    }
    // With 3 stored, a received 0 gives -3 and a further 0 leaves -3, so repeated "off" messages
    // do not lose the remembered value.
    field = field < 0 ? field : -field;
    if (field == 0) field = defaultValue;
}

namespace {

// Hexadecimal digits carried in the low four bits of each byte, most significant first.
uint32_t hexDigits(const uint8_t* p, int n)
{
    uint32_t v = 0;
    // Digits above 9 arrive as the characters ':' to '?', so 0x31 0x3A gives 0x1A, which is 26.
    for (int i = 0; i < n; ++i) v = (v << 4) | static_cast<uint32_t>(((p[i] | 0x30) - 0x30) & 0x0F);
    return v;
}

int32_t bit(uint8_t b, int n) { return (b >> n) & 1; }
int32_t signOf(uint8_t b, int n) { return bit(b, n) ? -1 : 1; }

}  // namespace

bool decodeCmdParameters(int32_t* r, const uint8_t* p, int L, bool first)
{
    using namespace RP;
    if (first) std::memset(r, 0, sizeof(int32_t) * RP::count);
    if (L < 1) return false;
    // Stays false unless this payload carries a valid byte 10, so a gate closed by an earlier
    // message is not reported again.
    bool gateClosed = false;
    // 1. state bits
    r[stateBit6] = bit(p[0], 6);
    // These bits are decoded before the frequency and mode because they choose the VFO slot
    // written and the one that counts as current.
    r[vfoBActive] = bit(p[0], 5);
    r[freqIsVfoB] = bit(p[0], 4);
    r[freqOtherFlag] = bit(p[0], 0);
    r[byte0Bits23] = (p[0] >> 2) & 3;
    // 2., 3. frequency
    if (L >= 9) {
        r[freqValue] = static_cast<int32_t>(hexDigits(p + 1, 8));
        // A frequency with this flag becomes current without overwriting either VFO's stored
        // value.
        if (r[freqOtherFlag]) {
            r[freqOther] = r[freqValue];
            r[freqCurrent] = r[freqOther];
        } else {
            r[r[freqIsVfoB] ? freqB : freqA] = r[freqValue];
            r[freqCurrent] = r[vfoBActive] ? r[freqB] : r[freqA];
        }
        // The history moves on with every payload that holds a frequency, even an unchanged one,
        // so after two equal messages both entries match.
        r[freqPrev] = r[freqLast];
        r[freqLast] = r[freqCurrent];
    }
    // 4. transmit, split and mode
    if (L > 9 && bit(p[9], 7)) {
        r[txIndication] = bit(p[9], 6);
        r[splitB] = bit(p[9], 5);
        r[byte9Bit4] = bit(p[9], 4);
        r[modeValue] = p[9] & 0x0F;
        r[r[freqIsVfoB] ? modeB : modeA] = r[modeValue];
        r[modeCurrent] = r[vfoBActive] ? r[modeB] : r[modeA];
    }
    // 5. volume routing, sign fields, audio gate
    if (L > 10 && (p[10] >> 6) == 1) {
        r[volumeSelect] = (p[10] >> 4) & 3;
        r[byte10Bit3] = signOf(p[10], 3);
        r[byte10Bit2] = signOf(p[10], 2);
        r[byte10Bit1] = signOf(p[10], 1);
        r[audioGate] = bit(p[10], 0) ? 1 : -1;
        gateClosed = r[audioGate] == -1;
    }
    // 6. in split the current frequency is VFO B
    if (r[splitB]) r[freqCurrent] = r[freqB];
    // 7. squelch
    if (L > 11 && (p[11] >> 6) == 1) {
        r[byte11Bit5] = bit(p[11], 5);
        r[byte11Bit4] = bit(p[11], 4);
        applySettingRule(r[squelch], p[11] & 0x0F, -1);
    }
    // 8. filter
    if (L > 13 && bit(p[12], 7) && (p[13] >> 6) == 1) {
        r[byte12Bit2] = bit(p[12], 2);
        int32_t low12 = p[12] & 3, mid12 = (p[12] >> 3) & 0x0F, low13 = p[13] & 0x0F;
        applySettingRule(r[byte12Low], low12, 0);
        applySettingRule(r[byte12Mid], mid12, 0);
        r[byte13Bit5] = bit(p[13], 5);
        r[byte13Bit4] = bit(p[13], 4);
        applySettingRule(r[byte13Low], low13, 0);
        // Uses the raw bits because the stored fields may be negative after the setting rule. The
        // result is 1 to 16 from byte 12, or 5 to 20 from byte 13.
        r[filterIndex] = r[byte12Bit2] == 0 ? mid12 + 1 : low13 + 5;
    }
    // 9. noise reduction and blanker
    if (L > 14 && (p[14] >> 4) == 3) applySettingRule(r[nr], p[14] & 0x0F, -1);
    if (L > 15 && (p[15] >> 4) == 3) applySettingRule(r[nb], p[15] & 0x0F, -1);
    // 10. the settings in bytes 16 to 19
    if (L > 19 && (p[16] >> 5) == 3 && (p[17] >> 5) == 3 && (p[19] >> 5) == 3 && (p[18] >> 4) == 3) {
        r[set16] = (p[16] & 0x1F) + 1;
        r[set17] = (p[17] & 0x1F) + 1;
        r[set18] = (p[18] & 0x0F) + 1;
        r[set19a] = ((p[19] >> 2) & 7) + 1;
        r[set19b] = (p[19] & 3) + 1;
    }
    // 11. attenuator, LP, AN
    if (L > 20 && (p[20] >> 6) == 1) {
        applySettingRule(r[att], bit(p[20], 4), -1);
        applySettingRule(r[lp], bit(p[20], 3), -1);
        applySettingRule(r[an], (p[20] >> 1) & 3, -1);
        r[byte20Bit0] = bit(p[20], 0) ? 1 : -1;
    }
    // 12. level, volume
    if (L > 21) r[level] = static_cast<int32_t>(p[21]) - 211;
    if (L > 22) {
        // The selection may date from an earlier payload; 2 and 3 both lead to volumeSide.
        int sel = r[volumeSelect];
        int32_t& v = sel == 0 ? r[volume] : sel == 1 ? r[volumeAux] : r[volumeSide];
        applySettingRule(v, p[22] & 0x7F, sel == 0 ? 50 : sel == 1 ? 50 : 5);
    }
    // 13., 14. offsets
    if (L > 25) r[offsetMode] = static_cast<int32_t>(hexDigits(p + 23, 3));
    if (L > 30) {
        int32_t v = static_cast<int32_t>(hexDigits(p + 26, 5));
        // Sign-extends a 20-bit two's complement number: 0xFFFFF becomes -1 and 0x80000 becomes
        // -524288.
        if (v & 0x80000) v -= 0x100000;
        r[offsetHz] = v;
    }
    return gateClosed;
}

bool getParameters(int32_t* dst, Works* w)
{
    // The copy is made from a local snapshot, so dst must have room for the full record.
    const RadioParamRecord rec = w->radio.radioParams.read();
    std::memcpy(dst, rec.v, sizeof rec.v);
    return true;
}

void ChangeTxKeyFlags(Works* w, uint8_t clear, uint8_t set)
{
    At<uint8_t>& k = w->radio.txKeyFlags;
    uint8_t now = k.load();
    // A failed exchange reloads now, so the new value is rebuilt from the latest flags and another
    // thread's change is not lost. A bit in both clear and set ends up set.
    while (!k.compare_exchange_weak(now, static_cast<uint8_t>((now & ~clear) | set))) {
    }
}

void CountDownTxHold(Works* w)
{
    if (w->radio.txHold > 0) --w->radio.txHold;
}

void ConfirmAntennaRequest(Works* w)
{
    // An unasked report is ignored: a confirmed bit without the asked bit would make the two
    // differ in ServeRequests and hold back the transmit request.
    if (w->radio.txKeyFlags & kTxkAntennaAsked) w->radio.txKeyFlags.fetch_or(kTxkAntennaConfirmed);
}

void ServeRequests(Works* w, bool (*write)(Works*, const std::string&))
{
    At<uint8_t>& atf = w->tuner.autoTuneFlags;
    At<uint8_t>& txk = w->radio.txKeyFlags;
    if (atf.load() & kAtfRxRequest) {
        // A failed write leaves the request bit set, so the command is tried again on the next
        // call.
        if (write(w, kReqRx)) {
            atf.fetch_and(static_cast<uint8_t>(~kAtfRxRequest));
            atf.fetch_or(kAtfRxSent);
            errOut("SENT OXA RX;! (0x%x)\n", atf.load());
        }
    }
    if (atf.load() & kAtfTuneRequest) {
        if (write(w, kReqTune)) {
            atf.fetch_and(static_cast<uint8_t>(~kAtfTuneRequest));
            atf.fetch_or(kAtfTuneSent);
            errOut("SENT OXA TX2;! (0x%x)\n", atf.load());
        }
    }
    // The flags are read once, so the direction and antenna tests below judge the same request.
    uint8_t k = txk.load();
    if (k & kTxkRequest) {
        if (!(k & kTxkTransmit)) {
            if (write(w, kReqRx)) {
                // The hold starts only when RX has really been written, and CountDownTxHold then
                // takes it down by one per tick to 0.
                w->radio.txHold = 30;
                txk.fetch_and(static_cast<uint8_t>(~kTxkRequest));
            }
        } else if (((k & kTxkAntennaAsked) != 0) == ((k & kTxkAntennaConfirmed) != 0)) {
            if (write(w, kReqTune)) txk.fetch_and(static_cast<uint8_t>(~kTxkRequest));
        }
    }
    if (w->tuner.powerReqFlags.load() & 0x01) {
        char text[16];
        int value = w->tuner.powerReqValue.load();
        // The command has room for four digits.
        if (value < 0 || value > 9999) {
            logError("power request %d outside 0..9999, sent as %d", value, value < 0 ? 0 : 9999);
            value = value < 0 ? 0 : 9999;
        }
        // Pads with zeros, so 75 becomes "TQ0075;". The clamp above keeps the text at seven
        // characters.
        std::snprintf(text, sizeof text, "TQ%04i;", value);
        if (write(w, text)) {
            w->tuner.powerReqFlags.fetch_and(static_cast<uint8_t>(~0x01));
            w->tuner.powerReqFlags.fetch_or(0x02);
        }
    }
}
