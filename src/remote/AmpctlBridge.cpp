// The amplifier bridge: ampctld's protocol over non-blocking sockets on 127.0.0.1.
#include "remote/AmpctlBridge.h"

#include "core/Errors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connections beyond this count are accepted and closed at once, so they don't sit waiting in the
// listen queue.
constexpr std::size_t kMaxClients = 4;
constexpr std::size_t kMaxLine = 256;      // no command of the protocol is longer
constexpr std::size_t kMaxPending = 65536;  // answers a client does not read

// Hamlib's error numbers as the protocol sends them ("RPRT -n").
constexpr int kEinval = 1;   // an unknown command or level
constexpr int kEnavail = 11; // not available here (set commands, no record yet)

// Cuts a fixed-width field out of the record and trims spaces on both sides. The record's length
// is not checked here: the caller must know that pos + len lies inside it.
std::string field(const uint8_t* rec, int pos, int len)
{
    std::string s(reinterpret_cast<const char*>(rec) + pos, static_cast<std::size_t>(len));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    return s;
}

// A number field of the record; false when it is not one (a wide value overwritten).
bool number(const uint8_t* rec, int pos, int len, double& v)
{
    std::string s = field(rec, pos, len);
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    // The whole trimmed text must be consumed: "1.5" passes, while an empty field, "1.5A" or "nan"
    // fails. v is written even on failure, so callers parse into a temporary.
    return !s.empty() && end && *end == 0 && std::isfinite(v);
}

// Error codes go out negated: 11 becomes "RPRT -11", and 0 stays "RPRT 0" for success.
std::string rprt(int code)
{
    char b[24];
    std::snprintf(b, sizeof b, "RPRT %d\n", code == 0 ? 0 : -code);
    return b;
}

}  // namespace

AmpctlBridge::~AmpctlBridge()
{
    for (Client& c : clients_) ::close(c.fd);
    if (listenFd_ >= 0) ::close(listenFd_);
}

bool AmpctlBridge::listen(int port, std::string& why)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // the operator's machine only
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        // The text is built before the close, which could change errno.
        why = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // Reads the bound address back, since with port 0 the system picks the port and port() has to
    // report the real one.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Set only once the socket is listening, so after a failed first attempt listening() stays
    // false and pump() does nothing.
    listenFd_ = fd;
    return true;
}

void AmpctlBridge::status(const uint8_t* rec, std::size_t n)
{
    // A shorter record is ignored whole; this check covers all the fixed positions read below.
    if (n < 58) return;
    double swr = 0, fwd = 0, in = 0;
    // A field another value ran into keeps the last good value.
    if (number(rec, 10, 6, swr)) swr_ = swr;
    if (number(rec, 16, 6, fwd)) fwd_ = fwd;
    if (number(rec, 22, 6, in)) in_ = in;
    // The character '0' means no error; any other byte holds the code plus one, so a byte of 10
    // gives code 9.
    error_ = rec[42] == '0' ? -1 : static_cast<int>(rec[42]) - 1;
    haveStatus_ = true;
}

void AmpctlBridge::cat(const std::string& text)
{
    // "FA" and eleven digits: the transceiver's VFO A.
    if (text.size() >= 14 && text.compare(0, 2, "FA") == 0) {
        // Built up in a local, so a reply with a non-digit leaves the last good frequency in
        // place. "FA00014200000;" gives 14200000.
        long long hz = 0;
        for (std::size_t i = 2; i < 13; ++i) {
            if (text[i] < '0' || text[i] > '9') return;
            hz = hz * 10 + (text[i] - '0');
        }
        freqHz_ = hz;
    }
}

bool AmpctlBridge::wantsFrequency()
{
    bool w = freqAsked_;
    // Clearing the flag on reading merges several client queries between two calls into one
    // request to the transceiver.
    freqAsked_ = false;
    return w;
}

// Formats one level from the last stored status. ok turns false only for an unknown name; whether
// a status has arrived at all is checked by answer().
std::string AmpctlBridge::level(const std::string& name, bool& ok) const
{
    ok = true;
    char b[64];
    auto watts = [&](double w) {
        // The power levels are whole watts, as ampctld gives them.
        std::snprintf(b, sizeof b, "%ld", std::lround(w));
        return std::string(b);
    };
    if (name == "?") return "SWR PWRINPUT PWRFORWARD PWRREFLECTED FAULT WARNING ";
    if (name == "SWR") {
        std::snprintf(b, sizeof b, "%f", swr_);
        return b;
    }
    if (name == "PWRFORWARD") return watts(fwd_);
    if (name == "PWRINPUT") return watts(in_);
    if (name == "PWRREFLECTED") {
        // From the forward power and the SWR: |rho| = (s - 1) / (s + 1), P_r = P_f rho^2.
        double rho = swr_ > 1.0 ? (swr_ - 1.0) / (swr_ + 1.0) : 0.0;
        return watts(fwd_ * rho * rho);
    }
    if (name == "FAULT" || name == "WARNING") {
        // The record carries the newest listed code: an error or protection is a fault,
        // the rest are warnings.
        bool fault = error_ >= 0 && (ErrorCodeFlags(error_) & (kDescError | kDescProtection)) != 0;
        bool warning = error_ >= 0 && !fault;
        if ((name == "FAULT" && !fault) || (name == "WARNING" && !warning))
            return name == "FAULT" ? "No Fault" : "No Warning";
        // The protection's name is not in the record: the code says only that one tripped.
        std::string t = error_ == ErrorNumber(ErrorCode::Protection) ? std::string("Protection")
                                     : std::string(ErrorCodeLine(error_, 1)) + " " + ErrorCodeLine(error_, 2);
        while (!t.empty() && t.back() == ' ') t.pop_back();
        return t + " (code " + std::to_string(error_) + ")";
    }
    ok = false;
    return "";
}

// Normalises the long and short command forms to one name and argument, then picks the answer. The
// returned text carries its own line ends; an empty string means nothing is sent.
std::string AmpctlBridge::answer(const std::string& raw, bool& quit)
{
    quit = false;
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    bool ext = !line.empty() && line[0] == '+';
    if (ext) line.erase(0, 1);
    if (line.empty()) return "";
    std::string cmd, arg;
    if (line[0] == '\\') {
        std::size_t sp = line.find(' ');
        // The name starts after the backslash, hence sp - 1 characters: "\get_level SWR" gives
        // "get_level" and "SWR".
        cmd = line.substr(1, sp == std::string::npos ? std::string::npos : sp - 1);
        if (sp != std::string::npos) arg = line.substr(sp + 1);
    } else {
        static const char* const kShort[][2] = {{"f", "get_freq"}, {"F", "set_freq"}, {"l", "get_level"},
                                                {"L", "set_level"}, {"q", "quit"},     {"Q", "quit"},
                                                {"R", "reset"},     {"1", "dump_caps"}};
        std::string head = line.substr(0, 1);
        for (const auto& s : kShort)
            if (head == s[0]) cmd = s[1];
        // The "?" prefix keeps an unknown letter from matching a command name below, so it ends in
        // the final RPRT -1.
        if (cmd.empty()) cmd = "?" + head;
        // Skips the letter and its separator: "l SWR" gives "SWR", a bare "l" an empty argument.
        arg = line.size() > 2 ? line.substr(2) : "";
    }
    while (!arg.empty() && arg.front() == ' ') arg.erase(arg.begin());
    // Extended answers first echo the command: "+l SWR" starts with "get_level: SWR". In default
    // mode head is empty, so fail() sends the RPRT line alone.
    std::string head = ext ? cmd + ":" + (arg.empty() ? "" : " " + arg) + "\n" : "";
    // For "+f" this yields the echo, "Frequency(Hz): 14200000" and "RPRT 0"; for plain "f" just
    // the number, with no RPRT line on success.
    auto ok = [&](const std::string& label, const std::string& value) {
        if (!ext) return value + "\n";
        return head + (label.empty() ? "" : label + ": ") + value + "\n" + rprt(0);
    };
    auto fail = [&](int code) { return head + rprt(code); };
    if (cmd == "quit") {
        quit = true;
        return "";
    }
    if (cmd == "dump_state") {
        if (!ext) return "0\n";
        return head + "ampctld Protocol Ver: 0\nAmplifier Model: tarvik\n" + rprt(0);
    }
    if (cmd == "get_info") return ok("Info", "Tarvik amplifier (remote)");
    if (cmd == "get_powerstat") return ok("Power Status", "1");
    if (cmd == "get_freq") {
        // The transceiver is asked again for the next query: it may have moved since.
        freqAsked_ = true;
        // The first query usually fails here, yet it has already set freqAsked_, so a later one
        // can succeed once cat() has stored a reply.
        if (freqHz_ <= 0) return fail(kEnavail);
        return ok("Frequency(Hz)", std::to_string(freqHz_));
    }
    if (cmd == "get_level") {
        // The list of level names needs no status record, so "?" is answered even before the first
        // one.
        if (!haveStatus_ && arg != "?") return fail(kEnavail);
        bool known = false;
        std::string v = level(arg, known);
        if (!known) return fail(kEinval);
        return ok("", v);
    }
    if (cmd == "set_freq" || cmd == "set_level" || cmd == "reset" || cmd == "set_powerstat") return fail(kEnavail);
    return fail(kEinval);
}

// Erasing shifts the later clients down and invalidates references into clients_, so the caller
// must not touch its Client afterwards.
void AmpctlBridge::drop(std::size_t i)
{
    ::close(clients_[i].fd);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
}

// Takes new connections, then for each client reads what has arrived, answers the complete lines
// and sends what the socket accepts. Unfinished input and unsent output stay in the Client for the
// next call.
void AmpctlBridge::pump()
{
    if (listenFd_ < 0) return;
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (clients_.size() >= kMaxClients) {
            ::close(fd);
            continue;
        }
        clients_.push_back(Client{fd, {}, {}});
    }
    for (std::size_t i = 0; i < clients_.size();) {
        Client& c = clients_[i];
        bool gone = false;
        char buf[512];
        for (;;) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            // A return of 0 means the peer closed. EAGAIN or EINTR only ends this round, and the
            // next call reads on.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone = true;
            break;
        }
        bool quitAsked = false;
        // Stops at a quit, so commands queued behind it are not run.
        for (std::size_t nl; !gone && !quitAsked && (nl = c.in.find('\n')) != std::string::npos;) {
            c.out += answer(c.in.substr(0, nl), quitAsked);
            c.in.erase(0, nl + 1);
        }
        // A line that never ends is no command of this protocol.
        if (c.in.size() > kMaxLine) gone = true;
        while (!gone && !c.out.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would by default end the process.
            ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                c.out.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) gone = true;
            break;
        }
        // Tested after the send attempt, so answers given before a quit still get one try, and
        // only output the socket would not take counts against the limit.
        if (c.out.size() > kMaxPending || quitAsked) gone = true;
        if (gone)
            drop(i);
        else
            ++i;
    }
}
