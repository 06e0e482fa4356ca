// Opus codec set-up for remote audio: run by the start-up thread; SetOpusBitrate
// also by the server thread on "CF" (the encoder lock keeps it apart from encoding).
#include "remote/Codec.h"

#include "core/Log.h"
#include "core/Works.h"

#include <mutex>
#include <opus/opus.h>

void OpenOpusCodecs(Works* w)
{
    int err = OPUS_OK;
    OpusEncoder* enc = opus_encoder_create(w->sampleRate.load(), 2, OPUS_APPLICATION_AUDIO, &err);
    if (!enc || err != OPUS_OK) {
        logError("failed to create an encoder: %s", opus_strerror(err));
        w->captureBitrate = 0;
        enc = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(w->opusEncLock);
        w->opusEncoder = enc;
    }
    // 0 means raw PCM: the encoder keeps its own default until a client asks for a rate.
    if (enc && w->captureBitrate.load() != 0) SetOpusBitrate(w, w->captureBitrate.load());

    OpusDecoder* dec = opus_decoder_create(w->sampleRate.load(), 2, &err);
    if (!dec || err != OPUS_OK) {
        logError("failed to create decoder: %s", opus_strerror(err));
        w->AudioCompress = 0;
        dec = nullptr;
    }
    w->opusDecoder = dec;
}

void CloseOpusCodecs(Works* w)
{
    {
        std::lock_guard<std::mutex> g(w->opusEncLock);
        if (w->opusEncoder) opus_encoder_destroy(static_cast<OpusEncoder*>(w->opusEncoder));
        w->opusEncoder = nullptr;
    }
    if (w->opusDecoder) opus_decoder_destroy(static_cast<OpusDecoder*>(w->opusDecoder));
    w->opusDecoder = nullptr;
}

int SetOpusBitrate(Works* w, int32_t bps)
{
    std::lock_guard<std::mutex> g(w->opusEncLock);
    if (!w->opusEncoder) return -1;
    int rc = opus_encoder_ctl(static_cast<OpusEncoder*>(w->opusEncoder), OPUS_SET_BITRATE(bps));
    if (rc != OPUS_OK) {
        logError("failed to set bitrate: %s", opus_strerror(rc));
        return -1;
    }
    return 0;
}

int32_t GetOpusBitrate(Works* w)
{
    std::lock_guard<std::mutex> g(w->opusEncLock);
    if (!w->opusEncoder) return -1;
    opus_int32 v = 0;
    if (opus_encoder_ctl(static_cast<OpusEncoder*>(w->opusEncoder), OPUS_GET_BITRATE(&v)) != OPUS_OK)
        return -1;
    return v;
}
