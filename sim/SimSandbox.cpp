// Creates the sandbox tree and wires the simulated seams into a Platform.
#include "sim/SimSandbox.h"
#include "platform/device/NetPosix.h"

#include "core/Log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

// Builds a directory tree that stands for the device's root and fills a Platform with pointers to
// the simulated seams laid over it. The SimSandbox constructor does the work in order: tree and
// empty logs, then paths, shell, screen, panel, USB and network, and last fonts and page images.
// The seams stay owned by the sandbox, so the Platform must not outlive it. A missing font or page
// image is logged and the start goes on. makeDirs and findPagesDir can also be called on their
// own.
bool makeDirs(const std::string& path)
{
    std::string cur;
    // Runs one step past the end so that the last component is created too: "/a/b" makes "/a" at i
    // = 2 and "/a/b" at i = 4. The leading slash finds cur empty and makes nothing.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
        if (i < path.size()) cur += path[i];
    }
    return true;
}

#ifndef TARVIK_PAGES_DIR
#define TARVIK_PAGES_DIR ""
#endif

const char* const kPageNames[9] = {"start", "start120", "status", "statusB", "img1",
                                   "img1b", "img3", "img3b", "m5a"};

namespace {

// stat follows links, so a link whose target is gone counts as absent.
bool exists(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

std::string programDir()
{
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<std::size_t>(n));
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool copyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    // Written under a temporary name and renamed at the end, so a reader of the target sees the
    // old file or the complete new one. The inner block closes the stream before the rename.
    std::string tmp = to + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        // Inserting an empty source sets the stream's fail bit, so an empty file is reported as
        // not copied.
        out << in.rdbuf();
        if (!out) return false;
    }
    return ::rename(tmp.c_str(), to.c_str()) == 0;
}

// Links a system font file (or directory) into the sandbox unless something is there.
void linkFont(const std::string& target, const std::string& link)
{
    struct stat st;
    // lstat looks at the link itself: even a dangling link is left alone, where symlink would fail
    // with EEXIST.
    if (::lstat(link.c_str(), &st) == 0) return;
    if (!exists(target)) {
        logError("sandbox: font %s missing (install the font package)", target.c_str());
        return;
    }
    if (::symlink(target.c_str(), link.c_str()) != 0)
        logError("sandbox: cannot link %s: errno %d", link.c_str(), errno);
}

void provideFonts(const std::string& root)
{
    // Only this directory is made here; /opt/fonts comes from the constructor's list.
    makeDirs(root + "/usr/share/fonts/truetype");
    linkFont("/usr/share/fonts/truetype/dejavu", root + "/usr/share/fonts/truetype/dejavu");
    // The device's PT Sans faces come with its system image; Debian ships the same
    // faces under their plain names.
    linkFont("/usr/share/fonts/truetype/paratype/PTS55F.ttf", root + "/opt/fonts/PTS55F_W.ttf");
    linkFont("/usr/share/fonts/truetype/paratype/PTS75F.ttf", root + "/opt/fonts/PTS75F_W.ttf");
}

void providePages(const std::string& imagesDir)
{
    std::string from = findPagesDir();
    if (from.empty()) {
        logError("sandbox: no generated page images found (build the pages target)");
        return;
    }
    for (const char* name : kPageNames) {
        std::string src = from + "/" + name + ".png";
        if (!copyFile(src, imagesDir + "/" + name + ".png"))
            logError("sandbox: page image %s not copied", src.c_str());
    }
}

}  // namespace

std::string findPagesDir()
{
    std::string dir = programDir();
    // The first directory holding statusB.png wins; that one file stands for the whole set, so
    // providePages still checks each copy.
    for (const std::string& d : {dir + "/pages", dir, std::string(TARVIK_PAGES_DIR)})
        if (!d.empty() && exists(d + "/statusB.png")) return d;
    return "";
}

static std::string absolute(const std::string& p)
{
    char buf[PATH_MAX];
    // realpath resolves only existing paths, hence the constructor creates the root first. On
    // failure the path stays as given.
    if (::realpath(p.c_str(), buf)) return buf;
    return p;
}

SimSandbox::SimSandbox(const std::string& root, SimGpioConfig gpio)
{
    makeDirs(root);
    root_ = absolute(root);
    for (const char* d : {"/opt/set", "/opt/fonts", "/log", "/dev", "/dev/input/by-id", "/etc/network", "/tmp"})
        makeDirs(root_ + d);
    for (const char* f : {"/log/syslog.txt", "/log/shell.txt"})
        if (FILE* fp = std::fopen((root_ + f).c_str(), "w")) std::fclose(fp);
    // The system image's network configuration: a static wired interface. Kept when it
    // exists, so the address edited in a run stays for the next one.
    std::string interfaces = root_ + "/etc/network/interfaces";
    if (::access(interfaces.c_str(), F_OK) != 0) {
        if (FILE* fp = std::fopen(interfaces.c_str(), "w")) {
            std::fputs("# interfaces(5) file used by ifup(8) and ifdown(8)\n"
                       "auto lo\n"
                       "iface lo inet loopback\n"
                       "\n"
                       "auto eth0\n"
                       "iface eth0 inet static\n"
                       "address 192.168.1.50\n"
                       "netmask 255.255.255.0\n"
                       "gateway 192.168.1.1\n"
                       "nameserver 192.168.1.1\n",
                       fp);
            std::fclose(fp);
        }
    }
    paths_ = std::make_unique<SimPaths>(root_);
    shell_ = std::make_unique<SimShell>(root_);
    fb_ = std::make_unique<SimFb>(root_ + "/screen.png");
    platform_.paths = paths_.get();
    platform_.shell = shell_.get();
    platform_.fb = fb_.get();
    shell_->setMountPoints([paths = paths_.get()](const std::string& target) { return paths->isMountPoint(target); });
    shell_->onScreenshot([fb = fb_.get()](const std::string& path) { return fb->saveNow(path); });
    // Must be set before SimGpio is built, since the configuration is handed over in its
    // constructor.
    gpio.tracePath = root_ + "/log/panel-trace.txt";
    gpio_ = std::make_unique<SimGpio>(gpio);
    platform_.gpio = gpio_.get();
    usb_ = std::make_unique<SimUsbBus>();
    // A factory, not an object: each call makes a new host on the one shared bus.
    platform_.usb = [bus = usb_.get()] { return bus->newHost(); };
    shell_->setUsbList([bus = usb_.get()] { return bus->lsusb(); });
    platform_.serial = &serial_;
    platform_.pcm = &pcm_;
    net_ = std::make_unique<NetPosix>();
    platform_.net = net_.get();  // the simulator's remote server: real TCP, on loopback
    platform_.simulated = true;
    platform_.syslogCopy = root_ + "/log/syslog.txt";
    // Set before the fonts and pages are provided, so that their error messages can reach the
    // sandbox's log.
    logSetCopyFile(platform_.syslogCopy);
    provideFonts(root_);
    providePages(paths_->imagesDir());
}

SimSandbox::~SimSandbox() { logSetCopyFile(""); }
