// tarvik-remote: a command-line remote client of the controller.
//   tarvik-remote --host H --port P --passphrase X [--seconds N] [--status]
//                 [--cmd TEXT]... [--cat TEXT]... [--cf B,C,CAPUS,PLAYUS,DEPTH]
//                 [--connect-timeout S] [--source ADDR]
// Connects, authenticates, sends the remote commands, CAT texts and audio
// configuration, keeps the connection alive with heartbeats and prints what comes back.
#include "remote/RemoteClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: tarvik-remote --host H --port P --passphrase X [--seconds N] [--status]\n"
                 "                     [--cmd TEXT]... [--cat TEXT]... [--cf B,C,CAPUS,PLAYUS,DEPTH]\n"
                 "                     [--connect-timeout S] [--source ADDR]\n");
}

}  // namespace

int main(int argc, char** argv)
{
    std::string host, pass, source;
    int port = 0;
    double seconds = 5;
    double connectTimeoutS = 5;
    bool status = false;
    std::vector<std::string> cmds, cats;
    std::string cf;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--host") host = value();
        else if (a == "--port") port = std::atoi(value().c_str());
        else if (a == "--passphrase") pass = value();
        else if (a == "--seconds") seconds = std::atof(value().c_str());
        else if (a == "--status") status = true;
        else if (a == "--cmd") cmds.push_back(value());
        else if (a == "--cat") cats.push_back(value());
        else if (a == "--cf") cf = value();
        else if (a == "--source") source = value();
        else if (a == "--connect-timeout") connectTimeoutS = std::atof(value().c_str());
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "tarvik-remote: unknown option %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    if (host.empty() || port <= 0 || port > 65535) {
        usage();
        return 2;
    }

    using Clock = std::chrono::steady_clock;
    RemoteClient c;
    // The controller may still be starting, or be serving another client, or be backing
    // off this address after a failure (it then closes at once): connect and upgrade
    // again until the time-out.
    auto connectEnd = Clock::now() + std::chrono::milliseconds(static_cast<long>(connectTimeoutS * 1000));
    for (;;) {
        // A server busy with a slow peer answers the upgrade after its login deadline.
        if (c.connectTo(host, port, 1000, source) == 0 && c.upgrade(host, 8000) == 0) break;
        if (Clock::now() >= connectEnd) {
            std::fprintf(stderr, "tarvik-remote: %s\n", c.error().c_str());
            return 1;
        }
        struct timespec ts{0, 200 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    uint8_t key[4] = {0x13, 0x57, 0x9B, 0xDF};
    if (c.sendPassphrase(pass, key) != 0) {
        std::fprintf(stderr, "tarvik-remote: %s\n", c.error().c_str());
        return 1;
    }
    std::printf("connected host=%s port=%d\n", host.c_str(), port);
    std::fflush(stdout);

    for (const std::string& t : cats) c.sendBinary("CA", t.data(), t.size());
    if (!cf.empty()) {
        long v[5] = {0, 0, 0, 0, 0};
        if (std::sscanf(cf.c_str(), "%ld,%ld,%ld,%ld,%ld", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5) {
            std::fprintf(stderr, "tarvik-remote: --cf needs five numbers\n");
            return 2;
        }
        uint8_t d[22] = {};
        for (int k = 0; k < 5; ++k) putBe32(d + 2 + 4 * k, static_cast<uint32_t>(v[k]));
        c.sendBinary("CF", d, sizeof d);
    }
    for (const std::string& t : cmds) c.sendBinary("ST", t.data(), t.size());

    double lastRttMs = -1;
    auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    auto nextHb = Clock::now();
    int rc = 0;
    while (Clock::now() < end) {
        if (Clock::now() >= nextHb) {
            if (c.sendHeartbeat() != 0) break;
            nextHb = Clock::now() + std::chrono::milliseconds(300);
        }
        std::vector<uint8_t> p;
        int r = c.readFrame(p, 50);
        if (r < 0) {
            std::printf("closed reason=\"%s\"\n", c.error().c_str());
            rc = 1;
            break;
        }
        if (r == 0 || p.size() < 2) continue;
        std::string type(p.begin(), p.begin() + 2);
        if (type == "HB") {
            lastRttMs = RemoteClient::heartbeatRoundTripMs(p);
            if (!status && p.size() >= 18)
                std::printf("hb rtt_ms=%.3f server_time=%u.%06u\n", lastRttMs, be32(p.data() + 2),
                            be32(p.data() + 6));
        } else if (type == "ST" && status) {
            std::printf("%s hb_rtt_ms=%.3f\n", DecodeStatusRecord(p.data() + 2, p.size() - 2).c_str(),
                        lastRttMs);
        } else if (type == "CF" && p.size() >= 20) {
            std::printf("cf bitrate=%u compress=%u capture_us=%u play_us=%u\n", be32(p.data() + 4),
                        be32(p.data() + 8), be32(p.data() + 12), be32(p.data() + 16));
        } else if (type == "CA" || type == "PA") {
            std::printf("%s %s\n", type == "CA" ? "cat" : "param",
                        std::string(p.begin() + 2, p.end()).c_str());
        } else if (type == "SP" && p.size() >= 10) {
            std::printf("spectrum total=%u offset=%u\n", be32(p.data() + 2), be32(p.data() + 6));
        }
        std::fflush(stdout);
    }
    if (lastRttMs >= 0) std::printf("hb_rtt_ms=%.3f\n", lastRttMs);
    return rc;
}
