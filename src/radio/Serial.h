// The transceiver data link: message framing, the Serial thread (hunt, dispatch,
// serve the requests), the parameter and spectrum stores, and the one writer of the
// port. The thread is the only reader; writers are the thread and the remote server.
#pragma once
#include <cstdint>
#include <string>

struct Works;

constexpr int kDataLinkMaxLength = 1999;   // longest payload taken (longer is clamped)
constexpr int kSpectrumLine = 1024;        // the staging line of a spectrum message
constexpr int kSpectrumFirst = 85;         // first payload position of the plot's levels

// The payload length from the four length characters ('0'..'?', least significant
// first); -1 when a character is outside that range.
int dataLinkLength(const uint8_t chars[4]);

// One message as the framing delivers it.
struct DataLinkMessage {
    int type = 0;        // 0..14
    char subType = 0;
    int length = 0;      // payload bytes; -1 for a header whose payload is not read
    const uint8_t* payload = nullptr;  // valid only inside the callback
};

// The byte-driven framing: hunts for a type byte, takes the header, collects the
// payload of the two known messages (spectrum 0/'0', parameters 1/'1'). Refused and
// skipped forms are logged. No allocation after construction.
class DataLinkDecoder {
public:
    using Handler = void (*)(void* ctx, const DataLinkMessage& m);
    DataLinkDecoder(Handler onMessage, void* ctx) : onMessage_(onMessage), ctx_(ctx) {}
    // Feeds received bytes; the handler runs for every dispatched header (with a
    // payload for the two known messages, without for the others).
    void feed(const uint8_t* bytes, int n);
    // True while a header or payload is half received.
    bool midMessage() const { return state_ != State::Hunt; }
    // Counts, for tests and the trace.
    int refused() const { return refused_; }

private:
    enum class State { Hunt, Header, Payload };
    void header();
    Handler onMessage_;
    void* ctx_;
    State state_ = State::Hunt;
    uint8_t head_[5] = {};
    int headN_ = 0;
    int type_ = 0;
    int want_ = 0;
    int got_ = 0;
    int refused_ = 0;
    uint8_t buf_[2000] = {};
};

// Stores a parameter payload into the parameter record as one publication (readers
// never hold it up); runs the playback reset when the audio gate is closed.
void storeParameters(Works* works, const uint8_t* payload, int length);
// Copies the plot's levels of a spectrum payload under serMut.
void storeFFT(Works* works, const uint8_t* payload, int length);
// The rotation start of a spectrum line for the client: 0..1023.
int spectrumStart(int32_t offsetHz, int32_t offsetMode, int32_t modeCurrent);
// Rotates the zero-filled 1024-byte line and sends its first length - 170 bytes as an
// "SP" frame; refused (logged) when the length does not fit the line.
void forwardSpectrum(Works* works, const uint8_t* payload, int length);

// Writes the whole text to the data-link port under serWriteLock, retrying partial
// writes; false when no port is held or the write fails.
bool writeSerialPort(Works* works, const void* data, int length);
bool writeSerialText(Works* works, const std::string& text);

// The thread body (started from app's thread table, SCHED_RR 50, when dataLinkOn is '1').
void* Serial(void* works);
