// Playback of the operator's audio. The server thread stores "SO" frames into the
// ring (StoreAudioFrame), the data-link thread resets it, and the playback thread opens
// the output device and runs the period callback from a poll on the device's
// descriptors (the sound library's signal-driven handler is unavailable on plugin
// devices and fragile on hardware ones), so the callback keeps the thread's priority.
#include "remote/AudioPlayback.h"

#include "core/Errors.h"
#include "core/Log.h"
#include "core/Setup.h"
#include "core/TimerSlack.h"
#include "core/Works.h"
#include "platform/Pcm.h"
#include "platform/Platform.h"

#include <algorithm>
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
// The device's queue is kept short, so that the audio waits in the ring, where its
// depth is counted and corrected, not in the device: the device wakes the callback when
// its queue is down to one device period, and the callback fills it to two.
constexpr long kQueueLowFrames = kDevicePeriod;
constexpr long kQueueFrames = 2 * kDevicePeriod;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
    // The buffer's length still absorbs a late wake-up; the callback is woken when the
    // queue is down to kQueueLowFrames, and a device that ran dry starts again by itself
    // once it holds what the callback fills.
    c.startFrames = std::min(kQueueFrames, c.bufferFrames);
    c.availMinFrames = std::max(static_cast<long>(kDevicePeriod), c.bufferFrames - kQueueLowFrames);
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

    // A packet of another length than the slots would leave a gap in each slot (shorter)
    // or lose its end (longer): it is refused. The client names its frame size in its
    // "CF"; a client that sends other sizes is told once in the log.
    const int packetFrames = opus ? (n > 0 ? opus_packet_get_nb_samples(data, n, 48000) : -1) : n / 4;
    const bool corrupt = opus && packetFrames < 0;
    if (!corrupt && (packetFrames != frame || (!opus && n % 4 != 0))) {
        if (a.playPacketRefused.exchange(packetFrames) != packetFrames)
            logError("playback packet of %d frames against slots of %d frames: received audio dropped "
                     "(the client's CF sets the frame size)",
                     packetFrames, frame);
        return false;
    }
    a.playPacketRefused = 0;

    int slot = a.playWrite.load();
    int target = slot;
    const bool devOpen = a.status_th_scrivi.load() == 1 && a.playHandle.load() != nullptr;
    if (devOpen && a.playStarted.load() == 1) {
        const int r = a.playRead.load();
        const int s0 = r * kPeriodFrames / frame, s1 = (r * kPeriodFrames + kPeriodFrames - 1) / frame;
        // A writer about to reach the slot being played would overwrite unplayed audio.
        if ((slot + 1) % kPlaySlots == s0) {
            if (!a.playRingFull.exchange(1)) logError("playback ring full: received audio dropped");
            return false;
        }
        a.playRingFull = 0;
        // The reader ran dry and waits at this slot: the frame goes depth - 1 slots
        // further on, behind silence, so that the ring holds its depth again (instead of
        // each late frame from now on costing a gap).
        const int depth = std::min(a.playDepth.load(), kPlaySlots - 2);
        if (depth > 1 && a.playStarving.load() == 1 && (s0 == slot || s1 == slot)) {
            target = (slot + depth - 1) % kPlaySlots;
            for (int k = slot; k != target; k = (k + 1) % kPlaySlots) {
                At<int16_t>* z = ring + static_cast<ptrdiff_t>(k) * frame * 2;
                for (int i = 0; i < frame * 2; ++i) z[i].store(0, std::memory_order_relaxed);
            }
        }
    }

    int16_t pcm[kMaxPlayFrame * 2] = {};
    if (opus && !corrupt) {
        int got = -1;
        if (w->remote.opusDecoder)
            got = opus_decode(w->remote.opusDecoder, data, n, pcm, frame, 0);
        if (got < 0) std::memset(pcm, 0, sizeof pcm);
    } else if (!opus) {
        std::memcpy(pcm, data, static_cast<size_t>(frame) * 4);
    }
    // (A corrupt packet is one slot of silence.)
    At<int16_t>* dst = ring + static_cast<ptrdiff_t>(target) * frame * 2;
    for (int i = 0; i < frame * 2; ++i) dst[i].store(pcm[i], std::memory_order_relaxed);

    if (devOpen) {
        if (a.playPrebuffer.load() < 0) {
            a.playRead = 0;
            a.playPrebuffer.fetch_add(1);
        } else {
            a.playStarted = 1;
        }
    }
    // The callback may pull the writer back at a wrap meanwhile: its value wins (the
    // frame just stored is then overwritten before the reader comes to it).
    a.playWrite.compare_exchange_strong(slot, (target + 1) % kPlaySlots);
    return true;
}

void ResetPlayRing(Works* w)
{
    AudioState& a = w->audio;
    a.playPrebuffer = -a.playDepth.load();
    a.playWrite = 0;
    a.playRead = 0;
    a.playStarted = 0;
    a.playLeadLogged = -1;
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
        // Once per pass the writer is playWrite slots ahead of the reader. Pulled back, it
        // overwrites the excess before the reader gets there. (A writer that fell behind
        // the depth is moved on by the store step once the reader waits for it.)
        const int depth = a.playDepth.load();
        int lead = a.playWrite.load();
        if (lead >= 2 * depth && lead > depth) {
            logInfo("too much sound %d", 2 * depth);
            while (lead > depth && !a.playWrite.compare_exchange_weak(lead, depth)) {
            }
        }
        if (a.playDepthChanged.exchange(0)) {
            lead = a.playWrite.load();
            while (lead > depth && !a.playWrite.compare_exchange_weak(lead, depth)) {
            }
        }
        // The latency in the ring, told when it changes: the figure a user of a remote
        // link asks for when the audio comes late.
        lead = a.playWrite.load();
        if (a.playLeadLogged.exchange(lead) != lead)
            logInfo("playback ring lead %d slots at the wrap (depth %d)", lead, depth);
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
    // Fills the device to kQueueFrames: what the device holds beyond that would be
    // latency the ring's depth check cannot see. A starving reader gives silence.
    while (avail >= kPeriodFrames && bufferFrames - avail < kQueueFrames) {
        TakePlayPeriod(w, period);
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
    if (avail >= 0) {
        w->audio.playDeviceQueue = static_cast<int32_t>(bufferFrames - avail);
        w->audio.playDeviceQueueNs = nowNs();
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
    w->core.setup.EnableWrite = '0';
}

void* th_scrivi(void* arg)
{
    Works* w = static_cast<Works*>(arg);
    UseShortTimerSlack();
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
            w->core.endReason.set("remote operation switched off, to start again in local mode");
            w->core.exitStatus = kExitRestart;
            w->core.running = 0;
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
            // Priming: one device period of silence ahead of the device's start, so that
            // the ring keeps the whole depth of stored audio.
            int16_t silence[kPeriodFrames * 2] = {};
            for (int k = 0; k < kDevicePeriod / kPeriodFrames; ++k) h.write(silence, kPeriodFrames);
            logInfo("th_scrivi pcm callback set");
            // (A buffer shorter than the start threshold has started by itself.)
            if (h.state() != PcmStream::State::Running && (err = h.start()) < 0) {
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

