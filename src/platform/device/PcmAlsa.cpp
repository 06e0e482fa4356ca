/*
 * Opens ALSA devices and wraps each handle in a stream object that closes it when destroyed. A
 * stream is opened non-blocking, then configured, after which transfers, waits and recovery go
 * straight to the sound library, mostly handing its negative error numbers back unchanged.
 * Configuration fixes the hardware parameters first and touches the software parameters only when
 * a start threshold or minimum room is asked for. The descriptors for waiting on room are fetched
 * once and kept in the stream, so waitWritable belongs after configure.
 */
#include "platform/device/PcmAlsa.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <thread>

namespace {

// The sound library's own messages are not wanted on standard error.
void MyError(const char*, int, const char*, int, const char*, ...) {}

class AlsaStream : public PcmStream {
public:
    AlsaStream(snd_pcm_t* h, PcmDirection d) : h_(h), dir_(d) {}
    ~AlsaStream() override { snd_pcm_close(h_); }

    bool configure(const PcmConfig& c, unsigned& rate, std::string& why) override
    {
        const char* side = dir_ == PcmDirection::Capture ? "capture" : "playback";
        // Builds the reason and returns false, so each step can return its result directly:
        // "cannot set the sample rate of capture (Invalid argument)".
        auto failed = [&](const char* step, int err) {
            char text[160];
            std::snprintf(text, sizeof text, "cannot %s %s (%s)", step, side, snd_strerror(err));
            why = text;
            return false;
        };
        snd_pcm_hw_params_t* hw = nullptr;
        int err = snd_pcm_hw_params_malloc(&hw);
        if (err < 0) return failed("allocate the hardware parameters of", err);
        // Frees the parameters on every return path below, early failures included.
        struct FreeHw {
            snd_pcm_hw_params_t* p;
            ~FreeHw() { snd_pcm_hw_params_free(p); }
        } freeHw{hw};
        // Starts from everything the device can do; each call below narrows that set, so an
        // earlier choice can rule out a later one.
        if ((err = snd_pcm_hw_params_any(h_, hw)) < 0) return failed("initialize the hardware parameters of", err);
        if (c.resample && (err = snd_pcm_hw_params_set_rate_resample(h_, hw, 1)) < 0)
            return failed("set resampling of", err);
        // The readi and writei calls used for transfers work only with interleaved access.
        if ((err = snd_pcm_hw_params_set_access(h_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
            return failed("set the access type of", err);
        if ((err = snd_pcm_hw_params_set_format(h_, hw, SND_PCM_FORMAT_S16_LE)) < 0)
            return failed("set the sample format of", err);
        // In and out: holds the wish before the call and the device's choice after it. Asking for
        // 44100 on a device that only runs at 48000 leaves 48000 here.
        rate = c.rate;
        if ((err = snd_pcm_hw_params_set_rate_near(h_, hw, &rate, nullptr)) < 0)
            return failed("set the sample rate of", err);
        if ((err = snd_pcm_hw_params_set_channels(h_, hw, static_cast<unsigned>(c.channels))) < 0)
            return failed("set the channel count of", err);
        // Unlike the rate, buffer and period sizes are asked for exactly, so a size the device
        // can't take fails the configuration. A negative value skips the step.
        if (c.bufferFrames >= 0 &&
            (err = snd_pcm_hw_params_set_buffer_size(h_, hw, static_cast<snd_pcm_uframes_t>(c.bufferFrames))) < 0)
            return failed("set the buffer size of", err);
        if (c.periodFrames >= 0 &&
            (err = snd_pcm_hw_params_set_period_size(h_, hw, static_cast<snd_pcm_uframes_t>(c.periodFrames), 0)) < 0)
            return failed("set the period size of", err);
        // Only here do the choices reach the device; on success the library also prepares the
        // stream.
        if ((err = snd_pcm_hw_params(h_, hw)) < 0) return failed("set the hardware parameters of", err);
        if (c.startFrames < 0 && c.availMinFrames < 0) return true;
        snd_pcm_sw_params_t* sw = nullptr;
        if ((err = snd_pcm_sw_params_malloc(&sw)) < 0) return failed("allocate the software parameters of", err);
        struct FreeSw {
            snd_pcm_sw_params_t* p;
            ~FreeSw() { snd_pcm_sw_params_free(p); }
        } freeSw{sw};
        // Loads the values in force, so a parameter that isn't asked for keeps its setting when
        // the set is written back.
        if ((err = snd_pcm_sw_params_current(h_, sw)) < 0) return failed("read the software parameters of", err);
        // With startFrames 960, playback begins by itself once 960 frames are queued.
        if (c.startFrames >= 0 &&
            (err = snd_pcm_sw_params_set_start_threshold(h_, sw, static_cast<snd_pcm_uframes_t>(c.startFrames))) < 0)
            return failed("set the start threshold of", err);
        if (c.availMinFrames >= 0 &&
            (err = snd_pcm_sw_params_set_avail_min(h_, sw, static_cast<snd_pcm_uframes_t>(c.availMinFrames))) < 0)
            return failed("set the minimum room of", err);
        if ((err = snd_pcm_sw_params(h_, sw)) < 0) return failed("set the software parameters of", err);
        return true;
    }
    int prepare() override { return snd_pcm_prepare(h_); }
    int start() override { return snd_pcm_start(h_); }
    State state() override
    {
        switch (snd_pcm_state(h_)) {
        case SND_PCM_STATE_OPEN: return State::Open;
        case SND_PCM_STATE_PREPARED: return State::Prepared;
        case SND_PCM_STATE_RUNNING: return State::Running;
        case SND_PCM_STATE_XRUN: return State::Xrun;
        default: return State::Other;
        }
    }
    int setBlocking(bool blocking) override { return snd_pcm_nonblock(h_, blocking ? 0 : 1); }
    int wait(int timeoutMs) override { return snd_pcm_wait(h_, timeoutMs); }
    int waitWritable(int timeoutMs) override
    {
        if (fdCount_ < 0) {
            int n = snd_pcm_poll_descriptors_count(h_);
            // No descriptors, an error, or more than fds_ can hold all become 0, which selects the
            // sleeping fallback for the rest of the stream's life.
            fdCount_ = (n <= 0 || n > 8) ? 0 : n;
            if (fdCount_ > 0) snd_pcm_poll_descriptors(h_, fds_, static_cast<unsigned>(fdCount_));
        }
        if (fdCount_ == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return 1;
        }
        int r = ::poll(fds_, static_cast<nfds_t>(fdCount_), timeoutMs);
        // A timeout and a failed poll, such as one interrupted by a signal, both read as not
        // ready.
        if (r <= 0) return 0;
        unsigned short rev = 0;
        // The raw poll events need not match the stream's direction for some plugins, so the
        // library translates them. POLLERR counts as ready so that the caller goes on to a
        // transfer and meets the error there.
        snd_pcm_poll_descriptors_revents(h_, fds_, static_cast<unsigned>(fdCount_), &rev);
        return (rev & (POLLOUT | POLLERR)) ? 1 : 0;
    }
    long read(int16_t* frames, int count) override
    {
        // Counts are in frames, not samples: with 2 channels, 480 frames fill 960 int16_t values.
        return static_cast<long>(snd_pcm_readi(h_, frames, static_cast<snd_pcm_uframes_t>(count)));
    }
    long write(const int16_t* frames, int count) override
    {
        return static_cast<long>(snd_pcm_writei(h_, frames, static_cast<snd_pcm_uframes_t>(count)));
    }
    long avail() override { return static_cast<long>(snd_pcm_avail_update(h_)); }
    long bufferFrames() override
    {
        snd_pcm_uframes_t buffer = 0, period = 0;
        if (snd_pcm_get_params(h_, &buffer, &period) < 0) return 0;
        return static_cast<long>(buffer);
    }
    // The last argument keeps the library from printing. Underruns, overruns and suspends are
    // handled; other errors come back as they were.
    int recover(int err) override { return snd_pcm_recover(h_, err, 1); }
    int drop() override { return snd_pcm_drop(h_); }
    int drain() override { return snd_pcm_drain(h_); }

private:
    snd_pcm_t* h_;
    PcmDirection dir_;
    int fdCount_ = -1;  // the poll descriptors, taken on the first wait
    pollfd fds_[8] = {};
};

}  // namespace

// The handler is global to the sound library, so it silences messages for the whole process.
PcmAlsa::PcmAlsa() { snd_lib_error_set_handler(MyError); }

std::unique_ptr<PcmStream> PcmAlsa::open(const std::string& name, PcmDirection direction, int& err)
{
    snd_pcm_t* h = nullptr;
    // The non-blocking mode given here also stays on for transfers until setBlocking(true).
    err = snd_pcm_open(&h, name.c_str(),
                       direction == PcmDirection::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                       SND_PCM_NONBLOCK);
    if (err < 0 || !h) {
        // Gives the caller a negative error number even when the library reported success without
        // a handle.
        if (err >= 0) err = -ENODEV;
        return nullptr;
    }
    return std::unique_ptr<PcmStream>(new AlsaStream(h, direction));
}

std::string PcmAlsa::errorText(int err) { return snd_strerror(err); }
