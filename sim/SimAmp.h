// The simulated amplifier microcontroller on a pseudo-terminal, with its plant
// (power stage, antenna loads, L-network tuner, thermal model). Runs on its own
// thread; the setters and observers are entered from tests and tarvik-sim.
#pragma once
#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

class SimStation;

// Faults injected per reply, each a probability 0..1.
struct SimAmpFaults {
    double drop = 0;      // no reply at all
    double badCrc = 0;    // the CRC digits do not match
    double lowerCrc = 0;  // the CRC letters in lower case
    double garbage = 0;   // a few stray bytes before the reply
    double reject = 0;    // "XX?;" instead of the reply
    std::string dropOnly; // when set: every reply to a command of these two letters is dropped
};

// A condition the microcontroller raises on its own at a time after start (from the
// command line; a script or a test calls the SimAmp methods directly).
struct SimAmpEvent {
    enum class Kind { StatusC, Attenuator, StatusB2 };
    int atMs = 0;
    Kind kind = Kind::StatusC;
    int value = 0;  // status-C bits, attenuator step 0..3, or 0/1 for status-B bit 2
};

struct SimAmpConfig {
    char powerClass = '1';  // '0' 60 W, '1' 120 W
    char region = '0';      // '0' EU, '1' USA
    double multiplier = 1.0;
    std::string serialText = "TARVIK SN 0000001";
    std::string company = "CORVANE ELETTRONICA";
    std::string hwVersion = "HW1.20";
    std::string fwVersion = "1.04.07";
    double freqHz = 14.2e6;   // the transceiver's carrier
    double driveW = 0.5;      // transceiver drive while keyed
    bool keyed = false;
    bool fixedLoad = false;   // every output loaded by loadOhm instead of its antenna
    std::complex<double> loadOhm{50, 0};
    double ambientC = 25;
    int processingUs = 300;   // between the end of a request and the start of its reply
    SimAmpFaults faults;
    unsigned seed = 1;
    std::string tracePath;    // "<us> > frame" / "<us> < frame" lines; empty: none
    std::string linkPath;     // kept as a symlink to the pty slave; empty: none
    // When set, carrier, keyed and drive follow this station model (read per frame).
    SimStation* station = nullptr;
    // Lenient: accept the loose forms a real microcontroller refuses (upper-case CRC
    // digits from the controller, loose MT1/SF/CM values) and keep answering after MR1.
    bool lenient = false;
    std::vector<SimAmpEvent> events;
    std::string mode;         // the transceiver's mode (the amplifier does not report it)
    // Component tolerance of the tuner: every C and L relay step off its nominal value by
    // a factor within +-plantTolerance (seeded by `seed`), plus a stray capacitance across
    // the antenna side and a series wiring inductance. 0: the exact network.
    double plantTolerance = 0;
    // The tuner's relays as small signal relays: a contact moves relayOperateMs after the
    // word that changes it (each operation off by up to +-relaySpreadMs, seeded), then
    // bounces for relayBounceMs; a reading taken before that is of the network in
    // between. A relay that moves while the forward power is above hotSwitchW is counted
    // as a hot switch. 0 ms: the relays follow the word at once.
    double relayOperateMs = 3.0;
    double relaySpreadMs = 1.0;
    double relayBounceMs = 1.0;
    double hotSwitchW = 5.0;
};

// The tuner's relays: operations (contacts moved) and those made under drive.
struct SimRelayCounts {
    long operations = 0;
    long hot = 0;
    double hotMaxW = 0;  // the highest forward power a relay moved under
};

// The tuner as built: per-step factors of the nine C and nine L relays and the strays.
struct SimPlantErrors {
    double cFactor[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    double lFactor[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    double strayF = 0;    // across the antenna side
    double wiringH = 0;   // in series with the antenna
    static SimPlantErrors seeded(double tolerance, unsigned seed);
};

// Takes one amplifier or station option of tarvik-sim / tarvik-sim-peer (value()
// gives the option's argument). 1 taken, 0 not such an option, -1 bad value (err).
int ParseSimAmpOption(const std::string& opt, const std::function<const char*()>& value, SimAmpConfig& cfg,
                      std::string& err);
// The usage lines of those options.
extern const char* const kSimAmpOptionsUsage;

// What the microcontroller keeps.
struct SimAmpState {
    int antenna = 1;          // output 1..3
    int antennaIn = 0;
    int attStep = 0;          // 0..3
    bool ampBypass = false;
    uint32_t tuneWord = 0;
    int ts[4] = {4095, 4095, 1500, 3700};  // input, forward, reflected, current
    int ps[4] = {0, 0, 0, 0};
    int gm[2] = {0, 0};
    int fanPercent = 0;
    int fanPort = 1;          // 1 or 2: which FN form set it
    std::string generalSettings = "0000000000";
    int freqSensIn = 0, freqPeriod = 0;
    int filterCode = 0;
    bool protectionMode = false;  // MP1
    uint8_t protBits = 0;     // latched protection bits, cleared by CPFFFF
    bool restartBit = true;   // set at power-on, cleared by MR0
    bool err1 = false;        // status B bit 1 (injected)
    bool statusB2 = false;    // status B bit 2 (injected): holds the controller's error flags
    bool bootLoader = false;  // after MR1: the firmware loader, which answers no frame
    double heatsinkC = 25, boardC = 25;
    double calMultiplier = 1.0;
};

// One frame as seen on the wire.
struct SimAmpFrame {
    int64_t us;       // monotonic µs
    bool fromController;
    std::string frame;  // with its CRC digits
};

class SimAmp {
public:
    explicit SimAmp(SimAmpConfig cfg = {});
    ~SimAmp();
    SimAmp(const SimAmp&) = delete;
    SimAmp& operator=(const SimAmp&) = delete;

    // Opens the pseudo-terminal and starts the thread; false when no pty can be had.
    bool start();
    void stop();
    std::string slavePath() const;

    // The peer hangs up: the pty closes for downMs, then a new one appears (the link
    // path follows it).
    void hangUp(int downMs);
    // The microcontroller restarts: power-on state, the restart bit set.
    void restart();

    void setKeyed(bool keyed);
    void setDrive(double watts);
    void setFreq(double hz);
    void setLoad(bool fixed, std::complex<double> ohm);
    void setFaults(const SimAmpFaults& f);
    void setProcessingUs(int us);
    void setTemperatures(double boardC, double heatsinkC);
    void injectStatus(uint8_t protBits, bool err1);
    // Accept the loose forms (see SimAmpConfig::lenient).
    void setLenient(bool lenient);
    // Latches status-C bits 0..6 (protections, bit 5 the input-power condition, bit 6
    // the band condition) until CPFFFF.
    void raiseStatusC(uint8_t bits);
    // The microcontroller changes its attenuator step itself (as after a protection).
    void setOwnAttenuator(int step);
    // A protection trip as the microcontroller makes it: the bits, then its own step.
    void tripProtection(uint8_t bits, int attStep);
    void setStatusB2(bool on);
    // Trace lines that are not frames: "! <refusal>" and "raise <condition>".
    std::vector<std::string> notes() const;

    SimAmpState state() const;
    // The tuner's relays: counts since start, and whether every contact has come to rest
    // on the last word sent.
    SimRelayCounts relayCounts() const;
    bool relaysSettled() const;
    // The word the contacts make at this instant (the network a reading sees).
    uint32_t contactWord() const;
    std::vector<SimAmpFrame> frames() const;
    std::size_t frameCount() const;
    int processingUs() const;

    // The plant, for tests and the benchmark (no I/O).
    static std::complex<double> antennaImpedance(int output, double hz);
    static std::complex<double> tunerInput(uint32_t word, double hz, std::complex<double> zant);
    // The same network built with component errors and strays.
    static std::complex<double> tunerInputWithErrors(uint32_t word, double hz, std::complex<double> zant,
                                                     const SimPlantErrors& e);
    // The network as this amplifier builds it (with its errors when it has a tolerance).
    std::complex<double> plantInput(uint32_t word, double hz, std::complex<double> zant) const
    {
        return cfg_.plantTolerance > 0 ? tunerInputWithErrors(word, hz, zant, plantErrors_)
                                       : tunerInput(word, hz, zant);
    }
    // Detector count of a power with the controller's square law (offset a, constant K).
    static int detectorCount(double watts, double a, double K);
    static int ntcCount(double celsius);
    // Wire time of one character at 115200 baud, 8N1.
    static constexpr double kCharUs = 10.0 * 1e6 / 115200.0;

private:
    void run();
    bool openPty();
    void closePty();
    void handleFrame(const std::string& frame, int64_t firstUs);
    std::string answer(const std::string& text);  // reply text (without CRC), "" = none
    std::string statusText();
    void updateThermal(int64_t nowUs);
    void trace(int64_t us, bool in, const std::string& frame);
    void note(int64_t us, const std::string& text);  // m_ held
    std::string refuse(const std::string& t, const std::string& why);  // m_ held
    void applyDueEvents(int64_t nowUs);
    void raiseStatusCLocked(uint8_t bits);
    void setOwnAttenuatorLocked(int step);
    void setStatusB2Locked(bool on);
    void writePaced(const std::string& bytes, int64_t startUs);
    void followStation();  // caller holds m_
    // The relays (m_ held): a new word starts its contacts moving; the moves due by now
    // are counted (hot when under drive); the contacts' word at now.
    void relaysCommand(uint32_t word, int64_t now);
    void relaysAdvance(int64_t now);
    uint32_t relaysWord(int64_t now);
    double forwardPowerW() const;

    SimAmpConfig cfg_;
    mutable std::mutex m_;  // guards cfg_ (plant inputs), st_, frames_, the pty names
    SimAmpState st_;
    std::vector<SimAmpFrame> frames_;
    std::vector<std::string> notes_;
    std::string refusal_;     // why answer() refused the frame it just saw ("" if it did not)
    int64_t startUs_ = 0;
    std::size_t nextEvent_ = 0;
    std::mt19937 rng_;
    SimPlantErrors plantErrors_;
    // Per bit of the tuner word: the contact's old and new value, when it moves and when
    // its bounce ends (µs; 0: at rest on its value).
    struct Contact {
        bool from = false, to = false;
        int64_t moveUs = 0, restUs = 0;
        bool counted = true;
    };
    Contact contacts_[32];
    SimRelayCounts relayCounts_;
    std::mt19937 relayRng_;
    int64_t lastThermalUs_ = 0;
    int master_ = -1, slave_ = -1;
    std::string slaveName_;
    std::atomic<bool> stop_{false};
    std::atomic<int> hangUpMs_{0};
    std::thread thread_;
    FILE* trace_ = nullptr;
};
