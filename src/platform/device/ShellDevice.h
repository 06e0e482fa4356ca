// Device backend of Shell: /bin/sh -c, started with posix_spawn (signals reset in the child).
#pragma once
#include "platform/Shell.h"

class ShellDevice : public Shell {
public:
    int run(const std::string& command) override;
    int capture(const std::string& command, std::string& output) override;
};
