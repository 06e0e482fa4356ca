// CreaBufferDiStato: packs band, switches, meters, bank, newest error and versions
// into the status record. Runs on the supervisor thread (and in tests).
#include "supervisor/StatusBuffer.h"

#include "core/Works.h"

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
    int32_t f = w->freqHz.load();
    int rows = std::min<int>(w->bandCount.load(), kBandRows);
    for (int i = 0; i < rows; ++i) {
        const BandRow& r = w->bandTable[i];
        if (r.start <= f && f <= r.stop) {
            std::string n = r.name.get();
            std::memcpy(name, n.data(), std::min<std::size_t>(n.size(), 4));
            band = name;
            break;
        }
    }
    std::memcpy(out, band, 4);

    int mode = w->ModeWorkIdx.load();
    out[4] = mode == 1 ? '1' : mode == 2 ? '2' : '0';
    out[5] = static_cast<char>('0' + w->Attenuator.load());
    out[6] = static_cast<char>('0' + w->selAntenna.load());
    out[7] = w->ampBypass.load() ? '1' : '0';
    out[8] = (w->TUNEenabled.load() & 0x80) ? 'N' : w->atuBypass.load() ? 'B' : 'T';
    out[9] = w->tuneState.load() != 0 ? '1' : '0';

    putf(out, 10, "%06.02f", static_cast<double>(w->swr.load()));
    putf(out, 16, "%06.2f", static_cast<double>(w->pwrFwd.load()));
    putf(out, 22, "%06.02f", static_cast<double>(w->pwrIn.load()));
    float tb = w->tempBoard.load(), th = w->tempHeatsink.load();
    putf(out, 28, "%04.01f", static_cast<double>(tb > th ? tb : th));
    // The supply voltage comes from the front-panel controller's reading once its
    // conversion exists; until then the field says that no value is known.
    put(out, 32, "--.-");
    putf(out, 36, "%04.01f", w->currentRaw.load() / 4096.0 * 14.05);
    putf(out, 40, "%02d", w->NumBanco.load());

    {
        std::lock_guard<std::mutex> g(w->errorLock);
        int n = w->errorCount.load();
        out[42] = n == 0 ? '0' : static_cast<char>(w->errorList[n - 1] + 1);
    }

    char versions[64];
    int vlen = std::snprintf(versions, sizeof versions, "%s %s", w->version.get().c_str(),
                             w->fwVersion.get().c_str());
    std::memset(out + 43, ' ', kStatusRecordLen - 1 - 43);
    put(out, 43, versions);
    out[57] = ';';
    out[kStatusRecordLen] = 0;
    return vlen;
}
