// CreaBufferDiStato: packs band, switches, meters, bank, newest error and versions
// into the status record. Runs on the supervisor thread (and in tests).
#include "supervisor/StatusBuffer.h"

#include "core/Works.h"
#include "ui/GPIO.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <mutex>

namespace {

// Writes text from pos on, cut at the end of the record. A value wider than its
// field runs into the next one, which the next call writes over.
void put(char* out, int pos, const char* text)
{
    for (; *text && pos < kStatusRecordLen; ++pos, ++text) out[pos] = *text;
}

template <class... A>
void putf(char* out, int pos, const char* fmt, A... a)
{
    char tmp[64];
    std::snprintf(tmp, sizeof tmp, fmt, a...);
    put(out, pos, tmp);
}

}  // namespace

int CreaBufferDiStato(Works* w, char* out)
{
    std::memset(out, ' ', kStatusRecordLen);
    out[kStatusRecordLen] = 0;

    const char* band = "----";
    char name[5] = "    ";
    int32_t f = w->supervisor.freqHz.load();
    int rows = std::min<int>(w->tables.bandCount.load(), kBandRows);
    for (int i = 0; i < rows; ++i) {
        const BandRow& r = w->tables.bandTable[i];
        if (r.start <= f && f <= r.stop) {
            std::string n = r.name.get();
            std::memcpy(name, n.data(), std::min<std::size_t>(n.size(), 4));
            band = name;
            break;
        }
    }
    std::memcpy(out, band, 4);

    int mode = w->tables.ModeWorkIdx.load();
    out[4] = mode == 1 ? '1' : mode == 2 ? '2' : '0';
    out[5] = static_cast<char>('0' + w->amp.Attenuator.load());
    out[6] = static_cast<char>('0' + w->amp.selAntenna.load());
    out[7] = w->amp.ampBypass.load() ? '1' : '0';
    out[8] = (w->tuner.TUNEenabled.load() & 0x80) ? 'N' : w->tuner.atuBypass.load() ? 'B' : 'T';
    out[9] = w->tuner.tuneState.load() != 0 ? '1' : '0';

    // One copy of the measurements: the SWR, the powers and the current of one reply.
    const AmpMeasures m = w->amp.measures.read();
    putf(out, 10, "%06.02f", static_cast<double>(m.swr));
    putf(out, 16, "%06.2f", static_cast<double>(m.pwrFwd));
    putf(out, 22, "%06.02f", static_cast<double>(m.pwrIn));
    float tb = m.tempBoard, th = m.tempHeatsink;
    putf(out, 28, "%04.01f", static_cast<double>(tb > th ? tb : th));
    // The amplifier's supply as the front-panel controller last measured it.
    putf(out, 32, "%4.1f", static_cast<double>(CalvTensVadcAmp(w, w->ui.panelReply[3])));
    putf(out, 36, "%04.01f", m.currentRaw / 4096.0 * 14.05);
    putf(out, 40, "%02d", w->tables.NumBanco.load());

    {
        MutexLock g(w->core.errorLock);
        int n = w->core.errorCount.load();
        out[42] = n == 0 ? '0' : static_cast<char>(ErrorNumber(w->core.errorList[n - 1]) + 1);
    }

    char versions[64];
    int vlen = std::snprintf(versions, sizeof versions, "%s %s", w->core.version.get().c_str(),
                             w->amp.fwVersion.get().c_str());
    std::memset(out + 43, ' ', kStatusRecordLen - 1 - 43);
    put(out, 43, versions);
    out[57] = ';';
    out[kStatusRecordLen] = 0;
    return vlen;
}
