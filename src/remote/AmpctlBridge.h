// The amplifier bridge of tarvik-remote: Hamlib's network amplifier protocol (the one
// ampctld speaks, default and extended '+' responses) served on 127.0.0.1 from the
// remote controller's status records, so that logging software on the operator's
// machine reads the amplifier's SWR, forward, reflected and input power, faults,
// warnings and frequency. Read-only: set commands are answered "not available".
// One thread (the client's loop) drives it; no threads of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class AmpctlBridge {
public:
    AmpctlBridge() = default;
    AmpctlBridge(const AmpctlBridge&) = delete;
    AmpctlBridge& operator=(const AmpctlBridge&) = delete;
    ~AmpctlBridge();

    // Listens on 127.0.0.1:port (0: a free port); false with why when it cannot.
    bool listen(int port, std::string& why);
    int port() const { return port_; }
    bool listening() const { return listenFd_ >= 0; }

    // A 58-byte status record from the controller (the "ST" frame's data).
    void status(const uint8_t* record, std::size_t n);
    // A CAT reply of the transceiver ("FA00014200000;" gives the frequency).
    void cat(const std::string& text);
    // True (once) after a client asked for the frequency: the caller sends "FA;" to the
    // transceiver, whose reply (cat) answers the next query.
    bool wantsFrequency();

    // Accepts, reads and answers without blocking; call often.
    void pump();

    // One command line (without its line end) and its answer, as a client gets it; the
    // socket side uses this too. quit is set for "q".
    std::string answer(const std::string& line, bool& quit);

private:
    struct Client {
        int fd = -1;
        std::string in;
        std::string out;
    };
    std::string level(const std::string& name, bool& ok) const;
    void drop(std::size_t i);

    int listenFd_ = -1;
    int port_ = 0;
    std::vector<Client> clients_;
    bool haveStatus_ = false;
    double swr_ = 0, fwd_ = 0, in_ = 0;
    int error_ = -1;  // newest error code of the record, -1 none
    long long freqHz_ = 0;
    bool freqAsked_ = false;
};
