// Audio helpers of the tests: WAV files of 16-bit stereo at 48 kHz, tones, and the
// Goertzel filter that measures one frequency's power.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Writes a stereo WAV whose channels are sines of fl and fr Hz (amplitude 0.3 FS).
inline void writeTwoToneWav(const std::string& path, double fl, double fr, double seconds)
{
    const int n = static_cast<int>(seconds * 48000);
    std::vector<int16_t> s(static_cast<size_t>(n) * 2);
    for (int i = 0; i < n; ++i) {
        double t = i / 48000.0;
        s[2 * i] = static_cast<int16_t>(std::lround(9830 * std::sin(2 * M_PI * fl * t)));
        s[2 * i + 1] = static_cast<int16_t>(std::lround(9830 * std::sin(2 * M_PI * fr * t)));
    }
    auto le32 = [](uint8_t* p, uint32_t v) {
        for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
    };
    uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0};
    le32(h + 4, static_cast<uint32_t>(36 + s.size() * 2));
    le32(h + 24, 48000);
    le32(h + 28, 48000 * 4);
    h[32] = 4;
    h[34] = 16;
    std::memcpy(h + 36, "data", 4);
    le32(h + 40, static_cast<uint32_t>(s.size() * 2));
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(h), sizeof h);
    f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
}

// The samples of a 16-bit stereo WAV (interleaved); empty when it is not one.
inline std::vector<int16_t> readStereoWav(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out;
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0) return out;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        uint32_t len = 0;
        std::memcpy(&len, b.data() + at + 4, 4);
        if (std::memcmp(b.data() + at, "data", 4) == 0) {
            std::size_t n = std::min<std::size_t>(len, b.size() - at - 8) / 2;
            out.resize(n);
            // A file the codec has only started holds an empty data chunk.
            if (n > 0) std::memcpy(out.data(), b.data() + at + 8, n * 2);
            return out;
        }
        at += 8 + len + (len & 1);
    }
    return out;
}

// Power of frequency f (Hz) in one channel (0 left, 1 right) of samples [from, to).
inline double goertzel(const std::vector<int16_t>& s, int channel, std::size_t from, std::size_t to, double f)
{
    double k = 2 * std::cos(2 * M_PI * f / 48000.0), s1 = 0, s2 = 0;
    for (std::size_t i = from; i < to; ++i) {
        double x = s[2 * i + static_cast<std::size_t>(channel)] / 32768.0;
        double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double n = static_cast<double>(to - from);
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n / 4);
}

// Total power of one channel over [from, to) (mean square, same scale as goertzel for a sine).
inline double channelPower(const std::vector<int16_t>& s, int channel, std::size_t from, std::size_t to)
{
    double e = 0;
    for (std::size_t i = from; i < to; ++i) {
        double x = s[2 * i + static_cast<std::size_t>(channel)] / 32768.0;
        e += x * x;
    }
    return 2 * e / static_cast<double>(to - from);
}
