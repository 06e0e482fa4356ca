/* The simulated transceiver's audio codec: an ALSA external I/O plugin, loaded by the
 * controller's sound library through the sandbox's ALSA configuration. It runs at the
 * real rate on the monotonic clock (a 1 ms timer descriptor wakes pollers), captures
 * from a WAV file (silence when none or past its end) and plays into one, keeping the
 * output time-aligned (time while stopped is written as silence). Over- and underruns
 * are reported as a hardware device reports them. Each direction opens exclusively.
 * The codec is absent while the file "<control>/codec-absent" exists (open fails with
 * ENODEV; a running stream fails its next transfer with ENODEV).
 *
 * Configuration keys: capture "WAV", playback "WAV", control "DIR", rate N (default
 * 48000: a codec that offers another rate can be simulated).
 * Entered from whichever thread of the controller drives the PCM. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

/* The output file's timeline starts at the first playback start in this process, so
 * that successive opens (one per client) stay aligned with wall time. */
static int64_t g_outOriginNs = -1;
static uint64_t g_outFileFrames = 0;

typedef struct {
    snd_pcm_ioplug_t io;
    int timerFd;
    int lockFd;
    char control[512];
    char wavPath[512];
    unsigned rate;
    /* capture: the file's samples as 16-bit stereo */
    int16_t* in;
    uint64_t inFrames;
    uint64_t inPos;
    /* playback: a copy of the device buffer, and the output file */
    int16_t* ring;
    snd_pcm_uframes_t ringFrames;
    FILE* out;
    uint64_t played; /* frames played out since start */
    /* stream position */
    int64_t startNs;
    int running;
    uint64_t xfer; /* frames moved by the application since prepare */
    uint64_t clockFrames;
    snd_pcm_uframes_t availMin; /* the application's wake-up room (0: one period) */
} tarvik_pcm;

static int64_t nowNs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int absent(const tarvik_pcm* p)
{
    char path[600];
    struct stat st;
    if (!p->control[0]) return 0;
    snprintf(path, sizeof path, "%s/codec-absent", p->control);
    return stat(path, &st) == 0;
}

static uint32_t le32(const uint8_t* b) { return b[0] | (b[1] << 8) | (b[2] << 16) | ((uint32_t)b[3] << 24); }

/* Reads a 16-bit PCM WAV into stereo samples; mono is doubled, extra channels dropped. */
static void loadWav(tarvik_pcm* p)
{
    FILE* f = fopen(p->wavPath, "rb");
    if (!f) return;
    uint8_t h[12];
    unsigned channels = 2, bits = 16;
    if (fread(h, 1, 12, f) != 12 || memcmp(h, "RIFF", 4) || memcmp(h + 8, "WAVE", 4)) {
        fclose(f);
        return;
    }
    for (;;) {
        uint8_t c[8];
        if (fread(c, 1, 8, f) != 8) break;
        uint32_t len = le32(c + 4);
        if (!memcmp(c, "fmt ", 4)) {
            uint8_t fmt[16];
            if (len < 16 || fread(fmt, 1, 16, f) != 16) break;
            channels = fmt[2] | (fmt[3] << 8);
            bits = fmt[14] | (fmt[15] << 8);
            if (len > 16) fseek(f, (long)(len - 16), SEEK_CUR);
        } else if (!memcmp(c, "data", 4)) {
            if (bits != 16 || channels == 0 || channels > 8) break;
            uint64_t frames = len / (2 * channels);
            if (frames > 48000ull * 600) frames = 48000ull * 600;
            int16_t* raw = malloc(frames * channels * 2 + 1);
            p->in = malloc(frames * 4 + 1);
            if (!raw || !p->in) {
                free(raw);
                break;
            }
            frames = fread(raw, 2 * channels, frames, f);
            for (uint64_t i = 0; i < frames; ++i) {
                p->in[2 * i] = raw[i * channels];
                p->in[2 * i + 1] = raw[i * channels + (channels > 1 ? 1 : 0)];
            }
            p->inFrames = frames;
            free(raw);
            break;
        } else {
            fseek(f, (long)(len + (len & 1)), SEEK_CUR);
        }
    }
    fclose(f);
}

static void putLe32(uint8_t* b, uint32_t v)
{
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
    b[3] = (uint8_t)(v >> 24);
}

static void writeWavHeader(FILE* f, uint64_t frames)
{
    uint8_t h[44];
    uint32_t data = (uint32_t)(frames * 4);
    memcpy(h, "RIFF", 4);
    putLe32(h + 4, 36 + data);
    memcpy(h + 8, "WAVEfmt ", 8);
    putLe32(h + 16, 16);
    h[20] = 1, h[21] = 0, h[22] = 2, h[23] = 0;
    putLe32(h + 24, 48000);
    putLe32(h + 28, 48000 * 4);
    h[32] = 4, h[33] = 0, h[34] = 16, h[35] = 0;
    memcpy(h + 36, "data", 4);
    putLe32(h + 40, data);
    fseek(f, 0, SEEK_SET);
    fwrite(h, 1, 44, f);
    fseek(f, 0, SEEK_END);
}

static void openOut(tarvik_pcm* p)
{
    if (!p->wavPath[0]) return;
    if (g_outOriginNs < 0) {
        p->out = fopen(p->wavPath, "w+b");
        g_outFileFrames = 0;
    } else {
        p->out = fopen(p->wavPath, "r+b");
        if (!p->out) p->out = fopen(p->wavPath, "w+b");
    }
    if (p->out) writeWavHeader(p->out, g_outFileFrames);
}

/* ns x rate / 1e9 without a 128-bit type (none on 32-bit ARM): whole seconds and the
   rest apart, each product within 64 bits for any rate a codec offers. */
static int64_t framesOfNs(int64_t ns, int64_t rate)
{
    int64_t s = ns / 1000000000LL, rest = ns % 1000000000LL;
    return s * rate + rest * rate / 1000000000LL;
}

/* Frames of the stream that the clock has reached since start. */
static uint64_t clockNow(tarvik_pcm* p)
{
    if (!p->running) return p->clockFrames;
    int64_t d = nowNs() - p->startNs;
    if (d < 0) d = 0;
    return (uint64_t)framesOfNs(d, (int64_t)p->rate);
}

/* Writes played frames [p->played, upTo) to the output file at their wall-time place. */
static void playOut(tarvik_pcm* p, uint64_t upTo)
{
    if (upTo <= p->played) return;
    if (p->out) {
        int64_t wallStart = framesOfNs(p->startNs - g_outOriginNs, (int64_t)p->rate) + (int64_t)p->played;
        static const int16_t zeros[2 * 480];
        while ((int64_t)g_outFileFrames < wallStart) {
            uint64_t n = (uint64_t)wallStart - g_outFileFrames;
            if (n > 480) n = 480;
            fwrite(zeros, 4, n, p->out);
            g_outFileFrames += n;
        }
        for (uint64_t k = p->played; k < upTo; ++k) {
            fwrite(p->ring + 2 * (k % p->ringFrames), 4, 1, p->out);
            ++g_outFileFrames;
        }
        writeWavHeader(p->out, g_outFileFrames);
        fflush(p->out);
    }
    p->played = upTo;
}

static snd_pcm_sframes_t tk_pointer(snd_pcm_ioplug_t* io)
{
    tarvik_pcm* p = io->private_data;
    snd_pcm_uframes_t buf = io->buffer_size;
    if (absent(p)) return -ENODEV;
    uint64_t c = clockNow(p);
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        if (c > p->xfer) {
            if (io->state == SND_PCM_STATE_DRAINING) {
                c = p->xfer;
            } else {
                playOut(p, p->xfer);
                return -EPIPE; /* underrun */
            }
        }
        playOut(p, c);
    } else if (c > p->xfer + buf) {
        return -EPIPE; /* overrun */
    }
    return (snd_pcm_sframes_t)(c % buf);
}

static snd_pcm_sframes_t tk_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                     snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    tarvik_pcm* p = io->private_data;
    if (absent(p)) return -ENODEV;
    char* base = (char*)areas->addr + (areas->first + areas->step * offset) / 8;
    unsigned ch = io->channels;
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        const int16_t* s = (const int16_t*)base;
        for (snd_pcm_uframes_t i = 0; i < size; ++i) {
            int16_t* d = p->ring + 2 * ((p->xfer + i) % p->ringFrames);
            d[0] = s[i * ch];
            d[1] = s[i * ch + (ch > 1 ? 1 : 0)];
        }
    } else {
        int16_t* d = (int16_t*)base;
        for (snd_pcm_uframes_t i = 0; i < size; ++i) {
            int16_t l = 0, r = 0;
            if (p->inPos < p->inFrames) {
                l = p->in[2 * p->inPos];
                r = p->in[2 * p->inPos + 1];
            }
            ++p->inPos;
            d[i * ch] = l;
            if (ch > 1) d[i * ch + 1] = r;
        }
    }
    p->xfer += size;
    return (snd_pcm_sframes_t)size;
}

static int tk_start(snd_pcm_ioplug_t* io)
{
    tarvik_pcm* p = io->private_data;
    if (absent(p)) return -ENODEV;
    p->startNs = nowNs();
    p->running = 1;
    if (io->stream == SND_PCM_STREAM_PLAYBACK && g_outOriginNs < 0) g_outOriginNs = p->startNs;
    return 0;
}

static int tk_stop(snd_pcm_ioplug_t* io)
{
    tarvik_pcm* p = io->private_data;
    if (p->running) {
        uint64_t c = clockNow(p);
        if (io->stream == SND_PCM_STREAM_PLAYBACK) playOut(p, c < p->xfer ? c : p->xfer);
        p->clockFrames = c;
    }
    p->running = 0;
    return 0;
}

static int tk_prepare(snd_pcm_ioplug_t* io)
{
    tarvik_pcm* p = io->private_data;
    if (absent(p)) return -ENODEV;
    p->running = 0;
    p->xfer = 0;
    p->played = 0;
    p->clockFrames = 0;
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        if (p->ringFrames != io->buffer_size) {
            free(p->ring);
            p->ringFrames = io->buffer_size;
            p->ring = calloc(p->ringFrames, 4);
            if (!p->ring) return -ENOMEM;
        }
    }
    return 0;
}

/* The room that wakes a poller, as a hardware driver takes it from the software
 * parameters. */
static int tk_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params)
{
    tarvik_pcm* p = io->private_data;
    snd_pcm_uframes_t v = 0;
    if (snd_pcm_sw_params_get_avail_min(params, &v) == 0) p->availMin = v;
    return 0;
}

/* Ready when at least avail_min frames can be moved; an xrun wakes with an error. */
static int tk_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents)
{
    tarvik_pcm* p = io->private_data;
    uint64_t ticks;
    (void)nfds;
    if (pfd[0].revents & POLLIN) {
        ssize_t r = read(p->timerFd, &ticks, sizeof ticks);
        (void)r;
    }
    *revents = 0;
    if (io->state == SND_PCM_STATE_XRUN || absent(p)) {
        *revents = POLLERR;
        return 0;
    }
    snd_pcm_sframes_t avail = snd_pcm_avail_update(io->pcm);
    if (avail < 0) {
        *revents = POLLERR;
        return 0;
    }
    snd_pcm_uframes_t need = p->availMin ? p->availMin : io->period_size;
    if (avail >= (snd_pcm_sframes_t)need || io->state == SND_PCM_STATE_DRAINING)
        *revents = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    return 0;
}

static int tk_close(snd_pcm_ioplug_t* io)
{
    tarvik_pcm* p = io->private_data;
    if (p->out) {
        fclose(p->out);
        p->out = NULL;
    }
    if (p->timerFd >= 0) close(p->timerFd);
    if (p->lockFd >= 0) close(p->lockFd);
    free(p->in);
    free(p->ring);
    free(p);
    return 0;
}

static const snd_pcm_ioplug_callback_t tk_callback = {
    .start = tk_start,
    .stop = tk_stop,
    .pointer = tk_pointer,
    .transfer = tk_transfer,
    .close = tk_close,
    .prepare = tk_prepare,
    .poll_revents = tk_poll_revents,
    .sw_params = tk_sw_params,
};

static int setConstraints(tarvik_pcm* p)
{
    static const unsigned accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned formats[] = {SND_PCM_FORMAT_S16_LE};
    snd_pcm_ioplug_t* io = &p->io;
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, accesses)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, p->rate, p->rate)) < 0) return err;
    /* 48 to 240 frames a period (of 4 bytes, 1 to 5 ms, as a USB codec keeps it), up to 0.5 s of buffer */
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 192, 960)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 384, 96000)) < 0) return err;
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(tarvik)
{
    snd_config_iterator_t i, next;
    const char* capture = NULL;
    const char* playback = NULL;
    const char* control = NULL;
    long rate = 48000;
    int err;
    (void)root;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
        if (!strcmp(id, "capture")) {
            snd_config_get_string(n, &capture);
        } else if (!strcmp(id, "playback")) {
            snd_config_get_string(n, &playback);
        } else if (!strcmp(id, "control")) {
            snd_config_get_string(n, &control);
        } else if (!strcmp(id, "rate")) {
            snd_config_get_integer(n, &rate);
        } else if (!strcmp(id, "card") || !strcmp(id, "device") || !strcmp(id, "subdevice")) {
            continue;
        } else {
            SNDERR("Unknown field %s", id);
            return -EINVAL;
        }
    }
    if (rate < 8000 || rate > 192000) return -EINVAL;

    tarvik_pcm* p = calloc(1, sizeof *p);
    if (!p) return -ENOMEM;
    p->timerFd = -1;
    p->lockFd = -1;
    p->rate = (unsigned)rate;
    if (control) snprintf(p->control, sizeof p->control, "%s", control);
    const char* wav = stream == SND_PCM_STREAM_PLAYBACK ? playback : capture;
    if (wav) snprintf(p->wavPath, sizeof p->wavPath, "%s", wav);
    if (absent(p)) {
        free(p);
        return -ENODEV;
    }
    if (p->control[0]) {
        char lock[600];
        snprintf(lock, sizeof lock, "%s/codec-%s.lock", p->control,
                 stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture");
        p->lockFd = open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (p->lockFd < 0 || flock(p->lockFd, LOCK_EX | LOCK_NB) < 0) {
            err = errno == EWOULDBLOCK ? -EBUSY : -errno;
            if (p->lockFd >= 0) close(p->lockFd);
            free(p);
            return err;
        }
    }
    p->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (p->timerFd < 0) {
        err = -errno;
        if (p->lockFd >= 0) close(p->lockFd);
        free(p);
        return err;
    }
    struct itimerspec its = {{0, 1000000}, {0, 1000000}};
    timerfd_settime(p->timerFd, 0, &its, NULL);
    if (stream == SND_PCM_STREAM_CAPTURE) loadWav(p);
    else openOut(p);

    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "Tarvik simulated codec";
    p->io.callback = &tk_callback;
    p->io.private_data = p;
    p->io.poll_fd = p->timerFd;
    p->io.poll_events = POLLIN;
    p->io.mmap_rw = 0;
    err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        tk_close(&p->io);
        return err;
    }
    if ((err = setConstraints(p)) < 0) {
        snd_pcm_ioplug_delete(&p->io);
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(tarvik);
