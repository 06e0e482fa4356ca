#include "platform/device/PathsDevice.h"

#include <fstream>
#include <sstream>

namespace {

// The mount table writes blanks, tabs, newlines and backslashes in a path as \ooo.
std::string unescapeMountPath(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool octal = s[i] == '\\' && i + 3 < s.size();
        for (std::size_t k = 1; octal && k <= 3; ++k) octal = s[i + k] >= '0' && s[i + k] <= '7';
        if (octal) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

bool PathsDevice::isMountPoint(std::string_view devicePath) const
{
    std::string want(devicePath);
    while (want.size() > 1 && want.back() == '/') want.pop_back();
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // mount id, parent id, major:minor, root, mount point, ...
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        if (!(fields >> id >> parent >> dev >> root >> point)) continue;
        if (unescapeMountPath(point) == want) return true;
    }
    return false;
}
