// A pseudo-terminal for a simulated serial peer: the master side is the peer's, the
// slave is what the controller opens, reached through a symbolic link (the device
// path in the sandbox). Owned by one peer thread; open/close also from tests.
#pragma once
#include <cstdint>
#include <string>
#include <termios.h>

// Opens a pseudo-terminal pair, the slave held open (so the pty survives the
// controller's reopen) and made raw at `speed` (8N1, or 8N2 with twoStopBits) before the
// controller configures it (no echo of the peer's bytes). False, nothing left open, on
// failure.
bool OpenRawPty(int& master, int& slave, std::string& slaveName, speed_t speed, bool twoStopBits,
                bool nonBlockingMaster);
// Points the symbolic link at target through a rename, so the link never goes missing.
void PointLink(const std::string& link, const std::string& target);

class SimPty {
public:
    SimPty() = default;
    ~SimPty() { close(); }
    SimPty(const SimPty&) = delete;
    SimPty& operator=(const SimPty&) = delete;

    // Opens a raw pty at 115200 baud and points link (when not empty) at its slave.
    bool open(const std::string& link);
    // Closes both sides and removes the link: the controller sees a hang-up.
    void close();
    bool isOpen() const { return master_ >= 0; }
    int master() const { return master_; }
    const std::string& slaveName() const { return slaveName_; }
    // Writes all bytes (dropped when nobody reads for a second).
    void write(const std::string& bytes);
    // Reads what is waiting within timeoutMs; "" when nothing came.
    std::string read(int timeoutMs);

    // Wire time of n characters at 115200 baud, 8N1, in µs.
    static int64_t wireUs(std::size_t n) { return static_cast<int64_t>(n * 10.0 * 1e6 / 115200.0); }
    static int64_t nowUs();

private:
    int master_ = -1, slave_ = -1;
    std::string slaveName_, link_;
};
