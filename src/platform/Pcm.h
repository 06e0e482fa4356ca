// The codec's sound streams (the sound library's PCM): the capture thread reads one
// frame per frame period, the playback thread writes periods as the device makes room.
// Interleaved signed 16-bit samples. Each stream is owned by the thread that opened it;
// the backend itself is entered from both audio threads.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

enum class PcmDirection { Capture, Playback };

struct PcmConfig {
    unsigned rate = 48000;  // asked for; the stream takes the nearest the device offers
    int channels = 2;
    bool resample = false;   // let the sound library convert the rate
    long periodFrames = -1;  // -1: the device's choice
    long bufferFrames = -1;  // -1: the device's choice
    // Playback: frames queued before the device starts by itself, and the room that
    // counts as writable (-1 both: the sound library's defaults).
    long startFrames = -1;
    long availMinFrames = -1;
};

class PcmStream {
public:
    enum class State { Open, Prepared, Running, Xrun, Other };
    virtual ~PcmStream() = default;  // closes the stream

    // Hardware (and software) parameters; the rate the device took in rate. False with
    // the failing step in why ("cannot set capture access type (Invalid argument)").
    virtual bool configure(const PcmConfig& config, unsigned& rate, std::string& why) = 0;
    // Every call below returns 0 (or a count) on success, a negative error number on failure.
    virtual int prepare() = 0;
    virtual int start() = 0;
    virtual State state() = 0;
    // Transfers wait (blocking) or return -EAGAIN (non-blocking).
    virtual int setBlocking(bool blocking) = 0;
    // Waits up to timeoutMs for the stream to be ready: 1 ready, 0 not in time, <0 error.
    virtual int wait(int timeoutMs) = 0;
    // Waits up to timeoutMs on the stream's descriptors: 1 when there is room to write
    // or an error to handle, 0 otherwise. For streams without descriptors it sleeps
    // 2 ms and answers 1.
    virtual int waitWritable(int timeoutMs) = 0;
    virtual long read(int16_t* frames, int count) = 0;
    virtual long write(const int16_t* frames, int count) = 0;
    // Frames that can be written (playback) or read (capture) now.
    virtual long avail() = 0;
    // The device's buffer, in frames (0 when not known).
    virtual long bufferFrames() = 0;
    // Puts the stream back after an overrun, underrun or suspend (err from a transfer).
    virtual int recover(int err) = 0;
    virtual int drop() = 0;
    virtual int drain() = 0;
};

class Pcm {
public:
    virtual ~Pcm() = default;
    // Opens the device without waiting for it: a device another program holds fails
    // (-EBUSY) at once. Null with the negative error number in err.
    virtual std::unique_ptr<PcmStream> open(const std::string& name, PcmDirection direction, int& err) = 0;
    // The text of a negative error number.
    virtual std::string errorText(int err) = 0;
};
