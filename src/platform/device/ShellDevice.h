// Device backend of Shell: /bin/sh -c through system() and popen().
#pragma once
#include "platform/Shell.h"

class ShellDevice : public Shell {
public:
    int run(const std::string& command) override;
    int capture(const std::string& command, std::string& output) override;
};
