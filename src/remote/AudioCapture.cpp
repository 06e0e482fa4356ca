// The capture thread: opens the codec's capture side (non-blocking first, so that a
// device another program holds fails an attempt instead of hanging), configures it,
// and reads one frame per frame period, each read preceded by a bounded wait so that
// the end of the run flag is seen. Overruns are recovered in place.
#include "remote/AudioCapture.h"

#include "core/Errors.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "core/Works.h"
#include "platform/Platform.h"
#include "platform/Shell.h"
#include "remote/Frames.h"

#include <alsa/asoundlib.h>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <opus/opus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>

namespace {

constexpr int kOpenAttempts = 100;
constexpr int kWaitMs = 100;  // bound of each wait for captured frames

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool readOn(Works* w) { return flagOn(w->core.setup.EnableRead) && w->core.running.load(); }

snd_pcm_t* handleOf(Works* w) { return static_cast<snd_pcm_t*>(w->audio.captureHandle.load()); }

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The sound library's own messages are not wanted on standard error.
void MyError(const char*, int, const char*, int, const char*, ...) {}

bool configure(Works* w, snd_pcm_t* h, int channels)
{
    snd_pcm_hw_params_t* hw = nullptr;
    int err = snd_pcm_hw_params_malloc(&hw);
    if (err < 0) {
        logError("cannot allocate capture hardware parameter structure (%s)", snd_strerror(err));
        return false;
    }
    logInfo("capture hw_params allocated");
    struct Free {
        snd_pcm_hw_params_t* p;
        ~Free() { snd_pcm_hw_params_free(p); }
    } freeHw{hw};
    if ((err = snd_pcm_hw_params_any(h, hw)) < 0) {
        logError("cannot initialize capture hardware parameter structure (%s)", snd_strerror(err));
        return false;
    }
    logInfo("capture hw_params initialized");
    if ((err = snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        logError("cannot set capture access type (%s)", snd_strerror(err));
        return false;
    }
    logInfo("capture hw_params access SND_PCM_ACCESS_RW_INTERLEAVED set");
    if ((err = snd_pcm_hw_params_set_format(h, hw, SND_PCM_FORMAT_S16_LE)) < 0) {
        logError("cannot set capture sample format (%s)", snd_strerror(err));
        return false;
    }
    logInfo("capture hw_params SND_PCM_FORMAT_S16_LE format set");
    unsigned rate = static_cast<unsigned>(w->audio.sampleRate.load());
    if ((err = snd_pcm_hw_params_set_rate_near(h, hw, &rate, nullptr)) < 0) {
        logError("cannot set capture sample rate (%s)", snd_strerror(err));
        return false;
    }
    // The encoder and the client take 48 kHz: another rate would change the pitch.
    if (rate != 48000) {
        logError("capture device offers %u Hz, not 48000: configuration refused", rate);
        return false;
    }
    w->audio.sampleRate = static_cast<int32_t>(rate);
    logInfo("capture hw_params rate set to %d", static_cast<int>(rate));
    if ((err = snd_pcm_hw_params_set_channels(h, hw, static_cast<unsigned>(channels))) < 0) {
        logError("cannot set capture channel count (%s)", snd_strerror(err));
        return false;
    }
    logInfo("capture hw_params number of channels set to %d", channels);
    if ((err = snd_pcm_hw_params(h, hw)) < 0) {
        logError("cannot set capture parameters (%s)", snd_strerror(err));
        return false;
    }
    logInfo("capture hw_params set");
    logInfo("capture hw_params freed");
    if ((err = snd_pcm_prepare(h)) < 0) {
        logError("cannot prepare capture audio interface for use (%s)", snd_strerror(err));
        return false;
    }
    logInfo("capture audio interface prepared");
    return true;
}

}  // namespace

bool CaptureFrameUsable(Works* w, int frame, bool opus)
{
    const char* why = nullptr;
    if (frame <= 0 || frame * 4 > kCaptureBufBytes || frame * 4 > kMaxAudioBytes)
        why = "does not fit the capture buffer";
    else if (opus && frame != 120 && frame != 240 && frame != 480 && frame != 960 && frame != 1920 && frame != 2880)
        why = "is no Opus frame size";
    if (!why) {
        w->audio.captureFrameRefused = 0;
        return true;
    }
    if (w->audio.captureFrameRefused.exchange(frame) != frame)
        logError("capture frame of %d frames %s: the previous size stays", frame, why);
    return false;
}

int BuildAudioPayload(Works* w, const int16_t* pcm, int frame, uint8_t* out, int room)
{
    if (w->audio.captureBitrate.load() == 0) {
        int bytes = frame * 4;
        if (bytes > room) return -1;
        std::memcpy(out, pcm, static_cast<size_t>(bytes));
        return bytes;
    }
    MutexLock g(w->remote.opusEncLock);
    if (!w->remote.opusEncoder) return -1;
    int max = frame * 4 < room ? frame * 4 : room;
    int n = opus_encode(w->remote.opusEncoder, pcm, frame, out, max);
    if (n < 0) {
        errOut("encode failed: %s\n", opus_strerror(n));
        return -1;
    }
    return n;
}

void ExitAUDIOread(Works* w)
{
    errOut("th_leggi ERR\n");
    snd_pcm_t* h = handleOf(w);
    if (h) {
        snd_pcm_drop(h);
        snd_pcm_drain(h);
    }
    AddErrore(w, ErrorCode::AudioRead);
    if (w->audio.status_th_leggi.load() == 1 && h) snd_pcm_close(h);
    w->audio.captureHandle = nullptr;
    w->remote.remoteFault = 1;
    w->core.setup.EnableRead = '0';
}

void* th_leggi(void* arg)
{
    Works* w = static_cast<Works*>(arg);
    AudioState& a = w->audio;
    a.leggiAlive = 1;
    char name[24];
    w->core.setup.AudioIn.copyTo(name);
    char chText[8];
    w->core.setup.InChannels.copyTo(chText);
    int channels = std::atoi(chText);
    // The payload is two interleaved channels: a mono codec is read as stereo by the
    // sound library where it can, anything else falls back to 2.
    if (channels != 1 && channels != 2) channels = 2;
    a.captureChannels = channels;
    a.status_th_leggi = 0;
    snd_lib_error_set_handler(MyError);
    w->platform->shell->run("/usr/bin/myamixer");

    snd_pcm_t* h = nullptr;
    int err = 0;
    int attempts = 0;
    for (; attempts < kOpenAttempts && readOn(w); ++attempts) {
        err = snd_pcm_open(&h, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        if (err >= 0) break;
        sleepMs(100);
    }
    if (!readOn(w) && err >= 0 && h) {
        snd_pcm_close(h);
        a.leggiAlive = 0;
        return nullptr;
    }
    if (err < 0 || !h) {
        logError("cannot open capture audio device '%s' (%s) after %d/10\"", name, snd_strerror(err), attempts);
        ExitAUDIOread(w);
        a.leggiAlive = 0;
        return nullptr;
    }
    snd_pcm_nonblock(h, 0);
    a.captureHandle = h;
    logInfo("capture audio interface %s opened", name);
    a.status_th_leggi = 1;
    if (!configure(w, h, channels)) {
        ExitAUDIOread(w);
        a.leggiAlive = 0;
        return nullptr;
    }

    alignas(8) int16_t buf[kCaptureBufBytes / 2];
    alignas(8) int16_t stereo[kCaptureBufBytes / 2];
    uint8_t payload[kMaxAudioBytes];
    int frame = a.captureFrameUsed.load() > 0 ? a.captureFrameUsed.load() : 240;
    bool failed = false;
    int noDelayFd = -1;
    while (readOn(w)) {
        int asked = a.captureFrame.load();
        bool opus = a.captureBitrate.load() != 0;
        if (asked != frame && CaptureFrameUsable(w, asked, opus)) frame = asked;
        a.captureFrameUsed = frame;
        // A prepared capture stream only runs once started: the wait would see nothing.
        if (snd_pcm_state(h) == SND_PCM_STATE_PREPARED) snd_pcm_start(h);
        int r = snd_pcm_wait(h, kWaitMs);
        if (r == 0) continue;
        snd_pcm_sframes_t got = r < 0 ? r : snd_pcm_readi(h, buf, static_cast<snd_pcm_uframes_t>(frame));
        if (got == -EAGAIN) continue;
        if (got < 0) {
            // An overrun is recoverable: restart the stream and go on.
            if (got == -EPIPE || got == -ESTRPIPE) {
                int rc = snd_pcm_recover(h, static_cast<int>(got), 1);
                if (rc >= 0) {
                    a.captureRecoveries.fetch_add(1);
                    logError("capture overrun recovered (%s)", snd_strerror(static_cast<int>(got)));
                    continue;
                }
            }
            logError("error reading pcm handler (%s)", snd_strerror(static_cast<int>(got)));
            failed = true;
            break;
        }
        if (got < frame) continue;  // a short read only happens around a recovery
        a.captureReadNs = nowNs();
        const int16_t* pcm = buf;
        if (channels == 1) {
            for (int i = 0; i < frame; ++i) stereo[2 * i] = stereo[2 * i + 1] = buf[i];
            pcm = stereo;
        }
        // Audio frames leave one per frame period: the client socket must not hold them
        // back waiting for acknowledgements (that would bunch them 40 ms apart).
        int fd = w->remote.clientFD.load();
        if (w->remote.clientActive.load() == 1 && fd > 0 && fd != noDelayFd) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            noDelayFd = fd;
        } else if (w->remote.clientActive.load() != 1) {
            noDelayFd = -1;
        }
        int n = BuildAudioPayload(w, pcm, frame, payload, sizeof payload);
        if (n > 0) sendWebSockAudioFrame(w, payload, n);
        a.captureFrames.fetch_add(1);
    }
    if (failed) {
        ExitAUDIOread(w);
        a.leggiAlive = 0;
        return nullptr;
    }
    if ((err = snd_pcm_drop(h)) < 0) {
        logError("cannot drop capture pcm handler (%s)", snd_strerror(err));
        ExitAUDIOread(w);
        a.leggiAlive = 0;
        return nullptr;
    }
    logInfo("capture audio interface closed");
    a.captureHandle = nullptr;
    snd_pcm_close(h);
    w->core.setup.EnableRead = '0';
    errOut("th_leggi END\n");
    a.leggiAlive = 0;
    return nullptr;
}

