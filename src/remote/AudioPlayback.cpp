// Playback of the operator's audio. The server thread stores "SO" frames into the
// ring (StoreAudioFrame), the data-link thread resets it, and the playback thread opens
// the output device and runs the period callback from a poll on the device's
// descriptors (the sound library's signal-driven handler is unavailable on plugin
// devices and fragile on hardware ones), so the callback keeps the thread's priority.
#include "remote/AudioPlayback.h"

#include "core/Errors.h"
#include "core/Log.h"
#include "core/Threads.h"
#include "core/Setup.h"
#include "core/Works.h"
#include "platform/Pcm.h"
#include "platform/Platform.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <opus/opus.h>
#include <thread>

namespace {

constexpr int kRingSamples = kPlaySlots * kMaxPlayFrame * 2;  // 768000 bytes of 16-bit samples
constexpr int kOpenAttempts = 100;
constexpr int kAudioGateIdx = 22;                    // radioParams offset 88
// Frames left queued in the device below which a starving reader writes silence
// rather than wait for the next stored frame.
constexpr long kLowWaterFrames = 2 * kDevicePeriod;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

PcmStream* handleOf(Works* w) { return static_cast<PcmStream*>(w->audio.playHandle.load()); }

std::string errorText(Works* w, long err) { return w->platform->pcm->errorText(static_cast<int>(err)); }

bool writeOn(Works* w) { return flagOn(w->core.setup.EnableWrite) && w->core.running.load(); }

int audioGate(Works* w)
{
    return w->radio.radioParams.read().v[kAudioGateIdx];  // no lock, no allocation: a real-time thread
}

// The opening: non-blocking first, so that a device held by another program fails
// the attempt instead of waiting for ever; then blocking for the transfers.
std::unique_ptr<PcmStream> openOutput(Works* w, const char* name, int& err)
{
    err = 0;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (!writeOn(w)) {
            err = -ECANCELED;
            return nullptr;
        }
        std::unique_ptr<PcmStream> h = w->platform->pcm->open(name, PcmDirection::Playback, err);
        if (h) {
            h->setBlocking(true);
            return h;
        }
        sleepMs(100);
    }
    return nullptr;
}

// Hardware and software parameters; false after a logged failure.
bool configure(Works* w, PcmStream& h)
{
    int buffers = w->audio.AudioBuffers.load();
    PcmConfig c;
    c.rate = static_cast<unsigned>(w->audio.sampleRate.load());
    c.channels = 2;
    c.resample = true;
    c.bufferFrames = static_cast<long>(buffers) * kDevicePeriod;
    c.periodFrames = kDevicePeriod;
    c.startFrames = static_cast<long>(buffers - 1) * kDevicePeriod;
    c.availMinFrames = kDevicePeriod;
    unsigned rate = 0;
    std::string why;
    if (!h.configure(c, rate, why)) {
        logError("th_scrivi %s", why.c_str());
        return false;
    }
    // The ring holds 48 kHz audio: any other rate would play it at the wrong pitch.
    if (rate != 48000) {
        logError("th_scrivi playback device offers %u Hz, not 48000: configuration refused", rate);
        return false;
    }
    w->audio.sampleRate = static_cast<int32_t>(rate);
    logInfo("th_scrivi playback hw_params set: %d Hz, buffer %d, period %d", static_cast<int>(rate),
            buffers * kDevicePeriod, kDevicePeriod);
    ReservePlayRing(w);
    w->audio.playWrite = 0;
    w->audio.playRead = 0;
    logInfo("th_scrivi playback sw_params set");
    return true;
}

// Runs the callback whenever the device reports room or an error, until the client
// leaves (or the playback side is switched off).
void serveClient(Works* w, PcmStream& h)
{
    while (w->remote.clientActive.load() == 1 && writeOn(w)) {
        if (h.waitWritable(20) > 0) MyRecCallback(w);
    }
}

}  // namespace

void ReservePlayRing(Works* w)
{
    if (!w->audio.playRingStore) {
        w->audio.playRingStore = std::make_unique<At<int16_t>[]>(kRingSamples);
        for (int i = 0; i < kRingSamples; ++i) w->audio.playRingStore[i].store(0, std::memory_order_relaxed);
    }
    w->audio.playRing = w->audio.playRingStore.get();
}

bool PlayFrameUsable(Works* w, int frame, bool opus)
{
    const char* why = nullptr;
    if (frame < kPeriodFrames || frame > kMaxPlayFrame || frame % 6 != 0)
        why = "does not fit the ring's slots";
    else if (opus && frame != 120 && frame != 240 && frame != 480 && frame != 960)
        why = "is no Opus frame size";
    else if (!opus && frame * 4 > kMaxSoData)
        why = "does not fit a 1024-byte frame as raw PCM";
    if (!why) {
        w->audio.playFrameRefused = 0;
        return true;
    }
    if (w->audio.playFrameRefused.exchange(frame) != frame)
        logError("playback frame of %d frames %s: received audio dropped", frame, why);
    return false;
}

bool StoreAudioFrame(Works* w, const uint8_t* data, int n)
{
    AudioState& a = w->audio;
    if (!flagOn(w->core.setup.EnableWrite) || a.playReady.load() != 1 || audioGate(w) <= 0) return false;
    At<int16_t>* ring = a.playRing.load();
    if (!ring || n < 0) return false;
    const int frame = a.playFrame.load();
    const bool opus = a.AudioCompress.load() != 0;
    if (!PlayFrameUsable(w, frame, opus)) return false;

    int slot = a.playWrite.load();
    const bool devOpen = a.status_th_scrivi.load() == 1 && a.playHandle.load() != nullptr;
    // A writer about to reach the slot being played would overwrite unplayed audio.
    if (devOpen && a.playStarted.load() == 1) {
        int readSlot = a.playRead.load() * kPeriodFrames / frame;
        if ((slot + 1) % kPlaySlots == readSlot) {
            if (!a.playRingFull.exchange(1)) logError("playback ring full: received audio dropped");
            return false;
        }
        a.playRingFull = 0;
    }

    int16_t pcm[kMaxPlayFrame * 2] = {};
    if (opus) {
        int got = -1;
        if (w->remote.opusDecoder)
            got = opus_decode(w->remote.opusDecoder, data, n, pcm, frame, 0);
        if (got < 0) {
            std::memset(pcm, 0, sizeof pcm);  // a corrupt packet is one slot of silence
        }
    } else {
        int bytes = n < frame * 4 ? n : frame * 4;
        std::memcpy(pcm, data, static_cast<size_t>(bytes & ~1));  // the rest of the slot stays zero
    }
    At<int16_t>* dst = ring + static_cast<ptrdiff_t>(slot) * frame * 2;
    for (int i = 0; i < frame * 2; ++i) dst[i].store(pcm[i], std::memory_order_relaxed);

    if (devOpen) {
        if (a.playPrebuffer.load() < 0) {
            a.playRead = 0;
            a.playPrebuffer.fetch_add(1);
        } else {
            a.playStarted = 1;
        }
    }
    // The callback may pull the writer back at a wrap meanwhile: its value wins.
    a.playWrite.compare_exchange_strong(slot, (slot + 1) % kPlaySlots);
    return true;
}

void ResetPlayRing(Works* w)
{
    AudioState& a = w->audio;
    a.playPrebuffer = -a.playDepth.load();
    a.playWrite = 0;
    a.playRead = 0;
    a.playStarted = 0;
}

bool TakePlayPeriod(Works* w, int16_t* out)
{
    AudioState& a = w->audio;
    At<int16_t>* ring = a.playRing.load();
    const int frame = a.playFrame.load();
    if (!ring || a.playStarted.load() != 1 || frame < kPeriodFrames || frame > kMaxPlayFrame) {
        std::memset(out, 0, kPeriodFrames * 4);
        if (a.playStarted.load() != 1) a.playRead = 0;
        return false;
    }
    const int periods = PlayRingPeriods(frame);
    int r = a.playRead.load();
    if (r < 0 || r >= periods) r = 0;
    const int first = r * kPeriodFrames;
    const int s0 = first / frame;
    const int s1 = (first + kPeriodFrames - 1) / frame;
    const int wr = a.playWrite.load();
    if (s0 == wr || s1 == wr) {
        // Nothing stored here yet: silence, and the reader waits for the writer.
        std::memset(out, 0, kPeriodFrames * 4);
        if (!a.playStarving.exchange(1)) logInfo("sound exausted");
        a.playSilentPeriods.fetch_add(1);
        return false;
    }
    a.playStarving = 0;
    At<int16_t>* src = ring + static_cast<ptrdiff_t>(first) * 2;
    for (int i = 0; i < kPeriodFrames * 2; ++i) {
        out[i] = src[i].load(std::memory_order_relaxed);
        // Played audio is cleared, so that a client that stops sending is not repeated.
        src[i].store(0, std::memory_order_relaxed);
    }
    r = (r + 1) % periods;
    a.playRead = r;
    if (r == 0) {
        // Once per pass the writer is playWrite slots ahead of the reader.
        const int depth = a.playDepth.load();
        const int lead = a.playWrite.load();
        if (lead >= 2 * depth && lead > depth) {
            logInfo("too much sound %d", 2 * depth);
            a.playWrite = depth;
        }
        // A new depth trims a writer that is further ahead; one behind it stays, since
        // moving it forward would skip slots never stored and play them as silence.
        if (a.playDepthChanged.exchange(0) && a.playWrite.load() > depth) a.playWrite = depth;
    }
    return true;
}

void MyRecCallback(Works* w)
{
    PcmStream* h = handleOf(w);
    if (!h) return;
    int16_t period[kPeriodFrames * 2];
    long bufferFrames = h->bufferFrames();
    long avail = h->avail();
    if (avail < 0) {
        logError("prepare to output audio interface failed %d (%d - %s)", w->audio.playRead.load(),
                 static_cast<int>(avail), errorText(w, avail).c_str());
        h->prepare();
        TakePlayPeriod(w, period);
        long rc = h->write(period, kPeriodFrames);
        if (rc < 0) errOut("Mic 1 send error %d (%s)\n", static_cast<int>(rc), errorText(w, rc).c_str());
        avail = h->avail();
    }
    while (avail >= kPeriodFrames) {
        long queued = bufferFrames - avail;
        bool took = TakePlayPeriod(w, period);
        // A starving reader leaves the device's queue alone while it still holds enough:
        // the next stored frame then follows without a gap.
        if (!took && w->audio.playStarted.load() == 1 && queued >= kLowWaterFrames) {
            w->audio.playSilentPeriods.fetch_sub(1);
            break;
        }
        long rc = h->write(period, kPeriodFrames);
        if (rc < kPeriodFrames) {
            if (rc == -EPIPE) {
                h->prepare();
                rc = h->write(period, kPeriodFrames);
                if (rc < 0) errOut("Mic 2 send error %d (%s)\n", static_cast<int>(rc), errorText(w, rc).c_str());
            } else {
                errOut("Mic 3 send error %d (%s)\n", static_cast<int>(rc), errorText(w, rc).c_str());
                return;
            }
        }
        avail = h->avail();
    }
}

void ExitAUDIOwrite(Works* w)
{
    logError("th_scrivi ERR");
    errOut("th_scrivi ERR\n");
    AddErrore(w, ErrorCode::AudioWrite);
    w->audio.playReady = 0;
    w->audio.playHandle = nullptr;
    // The stream itself is closed by its owner, the playback thread, as it leaves.
    w->remote.remoteFault = 1;
    StopThread(w, ThreadId::Playback);  // the playback thread ends itself
}

void* th_scrivi(void* arg)
{
    Works* w = static_cast<Works*>(arg);
    AudioState& a = w->audio;
    a.scriviAlive = 1;
    ReservePlayRing(w);
    a.status_th_scrivi = 0;
    a.playReady = 0;
    for (int i = 0; i < 300 && w->core.running.load(); ++i) sleepMs(10);
    for (;;) {
        if (!flagOn(w->core.setup.EnableWrite)) {
            // Remote operation was switched off: the controller ends, to be started again
            // (by the service manager) in local mode.
            EndRun(w, "remote operation switched off, to start again in local mode", true);
            break;
        }
        if (!w->core.running.load()) break;
        char name[24];
        w->core.setup.AudioOut.copyTo(name);
        int err = 0;
        std::unique_ptr<PcmStream> stream = openOutput(w, name, err);
        if (err == -ECANCELED) continue;
        if (!stream) {
            logError("th_scrivi cannot open output audio device %s (%s)", name, errorText(w, err).c_str());
            errOut("cannot open output audio device %s (%s)\n", name, errorText(w, err).c_str());
            ExitAUDIOwrite(w);
            break;
        }
        PcmStream& h = *stream;
        logInfo("output audio interface %s opened", name);
        a.playHandle = &h;
        a.status_th_scrivi = 1;
        if (!configure(w, h)) {
            ExitAUDIOwrite(w);
            break;
        }
        sleepMs(2);
        a.playReady = 1;
        auto closeDevice = [&] {
            a.playReady = 0;
            a.playHandle = nullptr;
            stream.reset();
        };
        while (a.playReady && w->remote.clientActive.load() != 1 && writeOn(w)) sleepMs(10);
        while (writeOn(w) && (err = h.prepare()) < 0) {
            logError("th_scrivi cannot prepare output audio interface for use (%s)", errorText(w, err).c_str());
            sleepMs(1000);
        }
        if (!writeOn(w)) {
            closeDevice();
            continue;
        }
        logInfo("th_scrivi output audio interface prepared");
        while (a.playStarted.load() != 1 && w->remote.clientActive.load() == 1 && writeOn(w)) sleepMs(1);
        if (a.playStarted.load() == 1) {
            // Priming: the first stored periods, ahead of the device's start.
            int16_t period[kPeriodFrames * 2];
            for (int k = 0; k < kDevicePeriod / kPeriodFrames; ++k) {
                TakePlayPeriod(w, period);
                h.write(period, kPeriodFrames);
            }
            logInfo("th_scrivi pcm callback set");
            if ((err = h.start()) < 0) {
                logError("th_scrivi start handler not successful");
                ExitAUDIOwrite(w);
                break;
            }
            logInfo("th_scrivi pcm callback started");
            serveClient(w, h);
        }
        logInfo("th_scrivi output audio interface to be stopped");
        h.setBlocking(true);
        if (h.state() == PcmStream::State::Running && (err = h.drain()) < 0) {
            logError("th_scrivi cannot drain playback pcm handler (%s)", errorText(w, err).c_str());
            ExitAUDIOwrite(w);
            break;
        }
        closeDevice();
        logInfo("th_scrivi output audio interface closed");
        // A client that left while the ring was still pre-buffering: start afresh.
        ResetPlayRing(w);
    }
    a.scriviAlive = 0;
    return nullptr;
}

