// tarvik-bench cat: CAT relay latency, a remote client's "CA" frame through the
// server to the transceiver's port and the reply back through the relay thread, p50
// and p99, against the loopback floor (a raw TCP round trip plus a raw pty round trip
// of the same bytes, measured in the same run).
#include "app/ThreadTable.h"
#include "Bench.h"

#include "core/Threads.h"
#include "radio/CAT.h"
#include "remote/RemoteClient.h"
#include "remote/Wsocket.h"
#include "sim/SimCat.h"
#include "sim/SimPty.h"
#include "sim/SimStation.h"
#include "tests/support/World.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes the vector by value, so sorting leaves the caller's samples as they were. The rank is
// rounded to the nearest index: for 500 samples, p = 0.99 gives 0.99 * 499 + 0.5 = 494.51, so
// index 494.
double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// A raw pty: "FA;" to the peer, 14 bytes back.
std::vector<double> ptyRoundTrips(int count)
{
    SimPty pty;
    std::vector<double> rtt;
    if (!pty.open("")) return rtt;
    int s = ::open(pty.slaveName().c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    // Every other flag stays zero, so the line is neither canonical nor echoing. In canonical mode
    // a read would wait for a newline, which these messages never carry.
    t.c_cflag = CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    ::tcsetattr(s, TCSANOW, &t);
    std::thread peer([&pty, count] {
        std::string rx;
        // Counts replies, not reads: a partial request stays in rx until its ';' arrives. Clearing
        // rx then loses nothing, as the other side sends its next request only after the full
        // reply.
        for (int i = 0; i < count;) {
            rx += pty.read(2000);
            if (rx.find(';') == std::string::npos) continue;
            rx.clear();
            pty.write("FA00014074000;");
            ++i;
        }
    });
    char back[14];
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        if (::write(s, "FA;", 3) != 3 || !bench::readExactly(s, back, sizeof back)) break;
        rtt.push_back(ms(t0));
    }
    peer.join();
    ::close(s);
    return rtt;
}

int run(const std::vector<std::string>& args)
{
    int count = 500;
    if (!args.empty()) count = std::max(10, std::atoi(args[0].c_str()));
    World world;
    Works* w = world.w;
    // Declared before the SimCat that keeps a pointer to it, so it is destroyed after it.
    SimStation station;
    SimCatConfig cc;
    cc.station = &station;
    cc.devDir = world.file("/dev");
    SimCat cat(cc);
    if (!cat.start()) {
        std::fprintf(stderr, "bench cat: no pseudo-terminal\n");
        return 1;
    }
    w->core.running = 1;
    // Port 0 lets the system choose a free port; wsListenPort turns nonzero once it is known, and
    // the client connects to that.
    w->remote.TcpPort = 0;
    w->remote.Passphrase.set("Bench42");
    std::thread server([w] { WsocketServe(w, 0); });
    while (w->remote.wsListenPort.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    w->core.setup.EnableCAT = '1';
    StartTableThread(w, ThreadId::CatRelay);
    // The relay waits 3 s before its search; the client connects once it holds the port.
    for (int i = 0; i < 2000 && w->radio.status_cat.load() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    RemoteClient c;
    int rc = c.open("127.0.0.1", w->remote.wsListenPort.load(), "Bench42", 5000);
    // Up to 10 s (2000 waits of 5 ms) for both the client and the relay to be ready, so start-up
    // time stays out of the samples.
    for (int i = 0; rc == 0 && i < 2000 && (w->remote.clientActive.load() == 0 || w->radio.status_cat.load() != 1);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (rc != 0 || w->radio.status_cat.load() != 1)
        std::fprintf(stderr, "bench cat: client %d (%s), relay %d\n", rc, c.error().c_str(), w->radio.status_cat.load());
    std::vector<double> relay;
    std::vector<uint8_t> p;
    for (int i = 0; rc == 0 && i < count; ++i) {
        auto t0 = Clock::now();
        if (c.sendBinary("CA", "FA;", 3) != 0) break;
        int r;
        // Frames other than CA are skipped, but their time still counts in the sample. After the
        // loop r is 1 only if the CA reply came.
        while ((r = c.readFrame(p, 2000)) == 1 && !(p.size() >= 2 && p[0] == 'C' && p[1] == 'A')) {
        }
        if (r != 1) break;
        relay.push_back(ms(t0));
    }
    c.close();
    // The relay is switched off and joined while the server still runs, then the server ends, and
    // the simulated port stops last, after both its users.
    w->core.setup.EnableCAT = '0';
    JoinThread(w->radio.thrCat);
    w->core.running = 0;
    server.join();
    cat.stop();
    if (relay.empty()) {
        std::fprintf(stderr, "bench cat: no relayed reply (%s)\n", c.error().c_str());
        return 1;
    }

    // Measured once the relay and server threads have ended, so they don't compete for the
    // processor. The sizes fit 2 bytes of frame header and 2 of tag around the 3-byte request and
    // the 14-byte reply.
    std::vector<double> tcp = bench::tcpLoopbackRoundTrips(count, 7, 18), pty = ptyRoundTrips(count);
    double p50 = percentile(relay, 0.5), p99 = percentile(relay, 0.99);
    double floor50 = percentile(tcp, 0.5) + percentile(pty, 0.5);
    std::printf("CAT relay round trips (client CA frame -> port -> relay -> client): %zu, p50 %.4f ms, p99 %.4f ms\n",
                relay.size(), p50, p99);
    std::printf("raw TCP loopback round trip: p50 %.4f ms; raw pty round trip: p50 %.4f ms\n", percentile(tcp, 0.5),
                percentile(pty, 0.5));
    std::printf("floor: TCP loopback p50 + pty p50 measured in this run = %.4f ms\n", floor50);
    // Only the median has a floor, the sum of two medians; p99 appears in the printed line alone.
    bench::result("cat_relay_p50", p50, "ms", floor50);
    return 0;
}

bench::Register reg("cat", "CAT relay latency, client frame to the port and back, p50 and p99, vs loopback", run);

}  // namespace
