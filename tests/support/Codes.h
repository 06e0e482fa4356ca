// The system's codes in test output (by number, as the log lines print them), and
// the command queue drained as commands.
#pragma once
#include "core/AmpCmd.h"
#include "amp/CmdQueue.h"
#include "core/ErrorCode.h"
#include "core/Screens.h"

#include <optional>
#include <ostream>
#include <vector>

inline void PrintTo(AmpCmd c, std::ostream* os) { *os << "command " << CmdNumber(c); }
inline void PrintTo(ErrorCode c, std::ostream* os) { *os << "error " << ErrorNumber(c); }
inline void PrintTo(Screen s, std::ostream* os) { *os << "screen " << static_cast<int32_t>(s); }
inline void PrintTo(LinkNext n, std::ostream* os) { *os << (n.step() ? "link step " : "command ") << n.number(); }

// Takes every queued command, in order.
inline std::vector<AmpCmd> DrainCmdQueue(Works* w)
{
    std::vector<AmpCmd> out;
    while (std::optional<AmpCmd> c = TakeCmdLinear(w)) out.push_back(*c);
    return out;
}
