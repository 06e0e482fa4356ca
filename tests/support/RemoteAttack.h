// A hostile remote peer from another loopback source address, for the system test and
// the benchmark: a passphrase guess loop, a one-byte-a-second sender and a header flood,
// each on its own thread, reconnecting as soon as the server drops it.
#pragma once
#include "remote/RemoteClient.h"

#include <atomic>
#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

class RemoteAttack {
public:
    RemoteAttack(std::string host, int port, std::string source = "127.0.0.2")
        : host_(std::move(host)), port_(port), source_(std::move(source))
    {
    }
    ~RemoteAttack() { stop(); }

    void start()
    {
        run_ = true;
        threads_.emplace_back([this] { guessLoop(); });
        threads_.emplace_back([this] { trickle(); });
        threads_.emplace_back([this] { flood(); });
    }
    void stop()
    {
        run_ = false;
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }
    long attempts() const { return attempts_.load(); }

private:
    bool connect(RemoteClient& c)
    {
        ++attempts_;
        if (c.connectTo(host_, port_, 500, source_) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    }
    // Waits until the server closes the connection (or the attack stops).
    void untilClosed(RemoteClient& c, int maxMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
        std::vector<uint8_t> p;
        while (run_ && std::chrono::steady_clock::now() < end)
            if (c.readFrame(p, 100) < 0) return;
    }

    void guessLoop()
    {
        const uint8_t key[4] = {1, 2, 3, 4};
        for (unsigned n = 0; run_; ++n) {
            RemoteClient c;
            if (!connect(c)) continue;
            if (c.upgrade(host_, 2000) != 0) continue;
            c.sendPassphrase("guess" + std::to_string(n), key);
            untilClosed(c, 2000);
        }
    }
    void trickle()
    {
        const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n";
        while (run_) {
            RemoteClient c;
            if (!connect(c)) continue;
            for (std::size_t i = 0; run_; i = (i + 1) % req.size()) {
                if (c.sendRaw(req.data() + i, 1) != 0) break;
                pollfd p{c.fd(), POLLIN, 0};
                if (::poll(&p, 1, 1000) != 0) break;  // the server closed it
            }
        }
    }
    void flood()
    {
        std::string lines;
        for (int i = 0; i < 100000; ++i) lines += "X-F: 12345678901234567\r\n";  // about 2.8 MB
        while (run_) {
            RemoteClient c;
            if (!connect(c)) continue;
            c.sendRaw(lines.data(), lines.size());
            ::shutdown(c.fd(), SHUT_WR);
            untilClosed(c, 2000);
        }
    }

    std::string host_;
    int port_;
    std::string source_;
    std::atomic<bool> run_{false};
    std::atomic<long> attempts_{0};
    std::vector<std::thread> threads_;
};
