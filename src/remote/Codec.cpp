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
    OpusEncoder* enc = opus_encoder_create(w->audio.sampleRate.load(), 2, OPUS_APPLICATION_AUDIO, &err);
    if (!enc || err != OPUS_OK) {
        logError("failed to create an encoder: %s", opus_strerror(err));
        w->audio.captureBitrate = 0;
        enc = nullptr;
    }
    {
        MutexLock g(w->remote.opusEncLock);
        w->remote.opusEncoder = enc;
    }
    // 0 means raw PCM: the encoder keeps its own default until a client asks for a rate.
    if (enc && w->audio.captureBitrate.load() != 0) SetOpusBitrate(w, w->audio.captureBitrate.load());

    OpusDecoder* dec = opus_decoder_create(w->audio.sampleRate.load(), 2, &err);
    if (!dec || err != OPUS_OK) {
        logError("failed to create decoder: %s", opus_strerror(err));
        w->audio.AudioCompress = 0;
        dec = nullptr;
    }
    w->remote.opusDecoder = dec;
}

void CloseOpusCodecs(Works* w)
{
    {
        MutexLock g(w->remote.opusEncLock);
        if (w->remote.opusEncoder) opus_encoder_destroy(w->remote.opusEncoder);
        w->remote.opusEncoder = nullptr;
    }
    if (w->remote.opusDecoder) opus_decoder_destroy(w->remote.opusDecoder);
    w->remote.opusDecoder = nullptr;
}

int SetOpusBitrate(Works* w, int32_t bps)
{
    MutexLock g(w->remote.opusEncLock);
    if (!w->remote.opusEncoder) return -1;
    int rc = opus_encoder_ctl(w->remote.opusEncoder, OPUS_SET_BITRATE(bps));
    if (rc != OPUS_OK) {
        logError("failed to set bitrate: %s", opus_strerror(rc));
        return -1;
    }
    return 0;
}

int32_t GetOpusBitrate(Works* w)
{
    MutexLock g(w->remote.opusEncLock);
    if (!w->remote.opusEncoder) return -1;
    opus_int32 v = 0;
    if (opus_encoder_ctl(w->remote.opusEncoder, OPUS_GET_BITRATE(&v)) != OPUS_OK)
        return -1;
    return v;
}
