// Device backend of Pcm: the sound library (ALSA). tarvik-sim and the tests use it too:
// their codec is an ALSA plugin (sim/alsa), so the controller meets the real library.
#pragma once
#include "platform/Pcm.h"

class PcmAlsa : public Pcm {
public:
    // Keeps the sound library's own messages off standard error.
    PcmAlsa();
    std::unique_ptr<PcmStream> open(const std::string& name, PcmDirection direction, int& err) override;
    std::string errorText(int err) override;
};
