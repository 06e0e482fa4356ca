// libFuzzer target: the data-link decoder (framing, parameter record, spectrum
// rotation). Bytes go through the framing as they come from the transceiver; every
// parameter payload is decoded into a record; the length field round-trips.
#include "radio/ParamRecord.h"
#include "radio/Serial.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void onMessage(void*, const DataLinkMessage& m)
{
    // -1 marks a header whose payload is not read.
    if (m.length < -1 || m.length > kDataLinkMaxLength) std::abort();
    if (m.type == 1 && m.length > 0) {
        int32_t record[RP::count] = {};
        decodeCmdParameters(record, m.payload, m.length, true);
        decodeCmdParameters(record, m.payload, m.length, false);
        int s = spectrumStart(record[RP::offsetHz], record[RP::offsetMode], record[RP::modeCurrent]);
        if (s < 0 || s >= kSpectrumLine) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DataLinkDecoder decoder(onMessage, nullptr);
    decoder.feed(data, static_cast<int>(size));
    // Writing a length back and reading it again gives the same value.
    if (size >= 2) {
        int L = (data[0] << 8 | data[1]) & 0xFFFF;
        uint8_t chars[4];
        for (int i = 0; i < 4; ++i) chars[i] = static_cast<uint8_t>('0' + ((L >> (4 * i)) & 0x0F));
        if (dataLinkLength(chars) != L) std::abort();
    }
    return 0;
}
