// Fuzz target of the amplifier reply decoder: the input is bytes as they come off the
// amplifier's line, cut into frames at ';' as the link's receiver cuts them, each
// handed to the byte-level decoder (no port, no sleep, no file). A status, AT or FM
// reply whose fields were all valid is written back in its own layout and decoded
// again on a fresh record: the same values must come out.
#include "amp/Linear.h"
#include "app/Wiring.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Works.h"
#include "tables/Calibration.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::unique_ptr<Works> freshWorks()
{
    auto w = std::make_unique<Works>();
    WireSubsystems(w.get());  // the decoder runs the search step and the labels as in the program
    InitGlobalVar(w.get());
    InitErrorDesc(w.get());
    SetDefaultOffsets(w.get());
    w->core.errorsMasked = 0;  // let the error rules run too
    return w;
}

void check(bool ok, const char* what, const std::string& frame)
{
    if (ok) return;
    std::fprintf(stderr, "write-back differs: %s in %s\n", what, frame.c_str());
    __builtin_trap();
}

bool digits(const std::string& t, std::size_t pos, std::size_t n)
{
    for (std::size_t i = pos; i < pos + n; ++i)
        if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
    return true;
}

bool hexDigits(const std::string& t, std::size_t pos, std::size_t n)
{
    for (std::size_t i = pos; i < pos + n; ++i)
        if (i >= t.size() || charToInt(t[i]) < 0) return false;
    return true;
}

ReplyEffects decode(Works* w, const std::string& text)
{
    return DecodeReply(w, text.c_str(), static_cast<int>(text.size()) + 2);
}

// text: a reply from its first command letter through its ';', already decoded into w.
void writeBackAndReadAgain(Works* w, const std::string& text)
{
    if (text.size() >= 3 && text[2] == '?') return;
    if (text.rfind("ST", 0) == 0 && text.size() == 33 && hexDigits(text, 2, 2) && digits(text, 4, 24) &&
        hexDigits(text, 28, 3)) {
        char again[64];
        std::snprintf(again, sizeof again, "ST%X%X%04d%04d%04d%04d%s%X%X%X0;", w->amp.statusA.load(),
                      w->amp.statusB.load(), w->amp.measures.read().rawIn, w->amp.measures.read().rawFwd, w->amp.measures.read().rawRefl,
                      static_cast<int>(w->amp.measures.read().currentRaw), text.substr(20, 8).c_str(),
                      w->amp.statusC & 15, w->amp.statusC >> 4, w->amp.statusD.load());
        std::unique_ptr<Works> v = freshWorks();
        decode(v.get(), again);
        check(v->amp.statusA == w->amp.statusA && v->amp.statusB == w->amp.statusB &&
                  v->amp.statusC == w->amp.statusC && v->amp.statusD == w->amp.statusD,
              "status nibbles", text);
        check(v->amp.measures.read().rawIn == w->amp.measures.read().rawIn && v->amp.measures.read().rawFwd == w->amp.measures.read().rawFwd && v->amp.measures.read().rawRefl == w->amp.measures.read().rawRefl &&
                  v->amp.measures.read().currentRaw == w->amp.measures.read().currentRaw,
              "counts", text);
        check(v->amp.measures.read().pwrFwd == w->amp.measures.read().pwrFwd && v->amp.measures.read().swr == w->amp.measures.read().swr, "powers", text);
        return;
    }
    if (text.rfind("AT", 0) == 0 && text.size() == 5 && (text[2] == '0' || text[2] == '1') &&
        (text[3] == '0' || text[3] == '1')) {
        std::unique_ptr<Works> v = freshWorks();
        decode(v.get(), SetAttenuatorCMD(w->amp.attReported));
        check(v->amp.attReported == w->amp.attReported, "attenuator step", text);
        return;
    }
    if (text.rfind("FM", 0) == 0 && text.size() == 15 && digits(text, 3, 11) && w->amp.freqMeasured > 0) {
        char again[32];
        std::snprintf(again, sizeof again, "FM0%011d;", w->amp.freqMeasured.load());
        std::unique_ptr<Works> v = freshWorks();
        decode(v.get(), again);
        check(v->amp.freqMeasured == w->amp.freqMeasured, "measured frequency", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    logSetQuietStderr(true);
    std::unique_ptr<Works> w = freshWorks();
    std::string frame;
    for (size_t i = 0; i < size; ++i) {
        // the receiver restarts its buffer after 500 characters without a ';'
        if (frame.size() >= static_cast<size_t>(kRxAccept)) frame.clear();
        char c = static_cast<char>(data[i]);
        frame.push_back(c);
        if (c != ';') continue;
        if (frame.size() >= 3) {
            // The link decodes only frames that pass the check; the decoder must hold
            // on any bytes, so every frame is decoded here.
            (void)Sys_Crc8Calculation(frame.data() + 2, frame.size() - 2);
            std::string text = frame.substr(2);
            decode(w.get(), text);
            std::unique_ptr<Works> one = freshWorks();
            decode(one.get(), text);
            writeBackAndReadAgain(one.get(), text);
        }
        frame.clear();
    }
    return 0;
}
