// tarvik-bench remote: heartbeat round trip through the real server on loopback
// against a raw TCP round trip of the same bytes, how long the status writer holds
// sendMutex per frame, and a correct client's time to its first heartbeat echo while
// a hostile peer on 127.0.0.2 attacks, against the same without the attack.
#include "Bench.h"

#include "remote/Frames.h"
#include "remote/RemoteClient.h"
#include "remote/Wsocket.h"
#include "supervisor/StatusBuffer.h"
#include "tests/support/RemoteAttack.h"
#include "tests/support/World.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Works on its own copy, so the caller's samples keep their order. The rank is p times the last
// index, rounded to the nearest: with 2000 samples and p = 0.99 it is 0.99 * 1999 = 1979.01, so
// index 1979; with five trials and p = 0.5 it is index 2, the middle one. No samples give 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// A correct client from connect to its first heartbeat echo, retrying as tarvik-remote
// does (a busy or backing-off server closes or answers late); -1 when it never came.
double firstEchoMs(int port, const char* pass)
{
    // The clock starts before the first attempt, so refused connections and the pauses between
    // attempts count towards the login time.
    auto t0 = Clock::now();
    // The 30 s limit is tested only between attempts; one that starts just before it still runs to
    // its own timeouts.
    auto end = t0 + std::chrono::seconds(30);
    while (Clock::now() < end) {
        // A new client for each attempt, so nothing of a failed connection is carried into the
        // next one.
        RemoteClient c;
        if (c.connectTo("127.0.0.1", port, 1000) != 0 || c.upgrade("127.0.0.1", 8000) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        uint8_t key[4] = {0x13, 0x57, 0x9B, 0xDF};
        if (c.sendPassphrase(pass, key) != 0 || c.sendHeartbeat() != 0) continue;
        std::vector<uint8_t> p;
        int r;
        // Frames other than HB may arrive first and are skipped. The loop ends with r still 1 only
        // when the echo was found; any other return of readFrame leads to a new attempt.
        while ((r = c.readFrame(p, 3000)) == 1 && !(p.size() >= 2 && p[0] == 'H' && p[1] == 'B')) {
        }
        if (r == 1) return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    return -1;
}

// First-echo times without and with the attack, each client after the previous one
// has gone (the server serves one client at a time).
void loginUnderAttack(Works* w, int trials, std::vector<double>& calm, std::vector<double>& attacked,
                      long& attackAttempts)
{
    int port = w->remote.wsListenPort.load();
    // Waits without a time limit for the server to drop its current client; a trial started
    // earlier would also measure how long the previous client took to leave.
    auto idle = [w] {
        while (w->remote.clientActive.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    // The calm trials come before the attack object exists, so none of its connections can disturb
    // the baseline.
    for (int i = 0; i < trials; ++i) {
        idle();
        calm.push_back(firstEchoMs(port, "Bench42"));
    }
    RemoteAttack attack("127.0.0.1", port);
    attack.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the attack under way first
    for (int i = 0; i < trials; ++i) {
        idle();
        attacked.push_back(firstEchoMs(port, "Bench42"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Read while the attack still runs, so the count covers the warm-up and the attacked trials
    // but not the shutdown.
    attackAttempts = attack.attempts();
    attack.stop();
}

// One client serves both the heartbeat and the status-writer parts and is closed before the login
// trials, which need the server free. The server thread uses w, which belongs to world, so each
// return after its start first clears core.running and joins it.
int run(const std::vector<std::string>& args)
{
    int count = 2000;
    // Text that is not a number reads as 0 and becomes 10, the smallest count accepted.
    if (!args.empty()) count = std::max(10, std::atoi(args[0].c_str()));
    World world;
    Works* w = world.w;
    w->remote.TcpPort = 0;
    w->remote.Passphrase.set("Bench42");
    std::thread server([w] { WsocketServe(w, 0); });
    while (w->remote.wsListenPort.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    RemoteClient c;
    if (c.open("127.0.0.1", w->remote.wsListenPort.load(), "Bench42", 5000) != 0) {
        std::fprintf(stderr, "bench remote: %s\n", c.error().c_str());
        w->core.running = 0;
        server.join();
        return 1;
    }
    while (w->remote.clientActive.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // A failed send or a missing echo ends the series early, so hb can hold fewer than count
    // samples; the report prints its real size.
    std::vector<double> hb;
    std::vector<uint8_t> p;
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        if (c.sendHeartbeat() != 0) break;
        int r;
        while ((r = c.readFrame(p, 2000)) == 1 && !(p.size() >= 2 && p[0] == 'H' && p[1] == 'B')) {
        }
        if (r != 1) break;
        hb.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }

    // The status writer, with the client draining the socket on its own thread.
    std::atomic<bool> draining{true};
    // Without a reader the socket buffers could fill and the writer would be timed while blocked.
    // The 100 ms read timeout lets the thread notice that draining was cleared.
    std::thread drain([&] {
        std::vector<uint8_t> q;
        while (draining) {
            if (c.readFrame(q, 100) < 0) break;
        }
    });
    char record[64];
    // The record is built once and sent count times, so building it is not part of the loop.
    CreaBufferDiStato(w, record);
    std::vector<double> holdUs;
    for (int i = 0; i < count; ++i) {
        sendWebSockStatusFrame(w, reinterpret_cast<uint8_t*>(record), kStatusRecordLen);
        // Picked up after each send, before the next frame can replace it; nanoseconds become
        // microseconds.
        holdUs.push_back(w->remote.statusHoldNs.load() / 1000.0);
    }
    draining = false;
    // The drain thread must be gone before close, since both use the same client c.
    drain.join();
    // Closing here is what lets clientActive fall to 0; otherwise the first idle() in
    // loginUnderAttack would wait forever.
    c.close();

    std::vector<double> calm, attacked;
    long attackAttempts = 0;
    const int trials = 5;
    loginUnderAttack(w, trials, calm, attacked, attackAttempts);
    w->core.running = 0;
    server.join();

    std::vector<double> raw = bench::tcpLoopbackRoundTrips(count, 10, 20);
    double hbMed = percentile(hb, 0.5), hbP99 = percentile(hb, 0.99);
    double rawMed = percentile(raw, 0.5), rawP99 = percentile(raw, 0.99);
    std::printf("heartbeats through the server: %zu, median %.4f ms, p99 %.4f ms\n", hb.size(), hbMed, hbP99);
    std::printf("raw TCP round trips (10 bytes out, 20 back): %zu, median %.4f ms, p99 %.4f ms\n", raw.size(),
                rawMed, rawP99);
    std::printf("status writer holds sendMutex: median %.2f us, p99 %.2f us, max %.2f us (%d frames)\n",
                percentile(holdUs, 0.5), percentile(holdUs, 0.99), percentile(holdUs, 1.0), count);
    std::printf("target: heartbeat median <= floor + 0.2 ms = %.4f ms: %s\n", rawMed + 0.2,
                hbMed <= rawMed + 0.2 ? "met" : "missed");
    std::printf("floor: the raw TCP round trip median measured in this run\n");
    bench::result("remote_heartbeat_median", hbMed, "ms", rawMed);
    // A login that never came is -1, which a plain maximum would hide behind the good ones. It
    // becomes 1e9 instead and stays the maximum: {40, -1, 35} gives 1e9, not 40.
    auto worst = [](const std::vector<double>& v) {
        double m = 0;
        for (double x : v) m = x < 0 ? 1e9 : std::max(m, x);
        return m;
    };
    std::printf("first heartbeat echo of a correct client, no attack: %d logins, median %.1f ms, worst %.1f ms\n",
                trials, percentile(calm, 0.5), worst(calm));
    std::printf("the same while 127.0.0.2 runs a guess loop, a one-byte-a-second sender and a header flood "
                "(%ld attacker connections): median %.1f ms, worst %.1f ms\n",
                attackAttempts, percentile(attacked, 0.5), worst(attacked));
    std::printf("floor: the median without the attack (a worst case under attack of -1 or 1e9 is a login that "
                "never came)\n");
    bench::result("remote_first_echo_under_attack_median", percentile(attacked, 0.5), "ms", percentile(calm, 0.5));
    return 0;
}

bench::Register reg("remote", "heartbeat round trip through the server vs raw TCP; status writer lock hold",
                    run);

}  // namespace
