// The simulated codec's sound-library configuration: written into the sandbox by
// tarvik-sim (and by tests) before the controller opens any sound device.
#pragma once
#include <string>

struct SimCodecConfig {
    std::string captureWav;   // captured audio; empty: silence
    std::string playbackWav;  // played audio; empty: <root>/log/codec-out.wav
    int rate = 48000;         // the only rate the codec offers
};

// Writes <root>/etc/asound-sim.conf, which maps every device name (hw:N, plughw:N,
// default) to the paced codec plugin, and returns its path. The codec is absent while
// <root>/dev/codec-absent exists (SimCodecSetAbsent).
std::string WriteSimCodecConfig(const std::string& root, const SimCodecConfig& cfg);
// Points the sound library of this process at that file (before its first use).
void UseSimCodecConfig(const std::string& path);
// Makes the codec absent (true) or present again; a running stream fails at once.
void SimCodecSetAbsent(const std::string& root, bool absent);
// The plugin module's path.
std::string SimCodecPluginPath();
