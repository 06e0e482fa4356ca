// tarvik-remote: a command-line remote client of the controller.
//   tarvik-remote --host H --port P [--passphrase-file F | TARVIK_PASSPHRASE=X]
//                 [--tls [--fingerprint FP] [--known-hosts F]] [--seconds N] [--status [--raw]]
//                 [--cmd TEXT]... [--cat TEXT]... [--cat-pty PATH] [--cf B,C,CAPUS,PLAYUS,DEPTH]
//                 [--connect-timeout S] [--source ADDR]
//                 [--audio-out WAV] [--audio-in WAV] [--audio-corrupt N]
// Connects, authenticates, sends the remote commands, CAT texts and audio
// configuration, keeps the connection alive with heartbeats and prints what comes back.
#include "core/Log.h"
#include "remote/RemoteClient.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <fstream>
#include <opus/opus.h>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// "ab:CD..." or "SHA256:abcd..." as upper-case hex pairs with colons ("" when not 32 bytes of hex).
std::string normalFingerprint(std::string t)
{
    // The tag is recognised only in all upper or all lower case; with "Sha256:" the 'S' reaches
    // the digit check below and the result is "".
    if (t.rfind("SHA256:", 0) == 0 || t.rfind("sha256:", 0) == 0) t = t.substr(7);
    std::string hex;
    for (char c : t) {
        if (c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
        hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // 32 bytes make 64 hex digits. Colons were dropped wherever they stood, so "abcd..." and
    // "AB:CD:..." end as the same text.
    if (hex.size() != 64) return "";
    std::string out;
    // A colon goes before each pair but the first: 32 pairs and 31 colons, 95 characters.
    // pinnedFingerprint returns this form, and main compares it with the certificate's as plain
    // text.
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i) out += ':';
        out += hex.substr(i, 2);
    }
    return out;
}

// A non-empty XDG_CONFIG_HOME wins, then HOME with "/.config", then the working directory. With
// only HOME=/home/op set the result is /home/op/.config/tarvik-remote/known_hosts. Nothing is
// created here; pin makes the directories when it first writes.
std::string defaultKnownHosts()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    std::string dir = xdg && *xdg ? std::string(xdg) : std::string(home ? home : ".") + "/.config";
    return dir + "/tarvik-remote/known_hosts";
}

// The fingerprint pinned for host:port in the file, "" when none is.
std::string pinnedFingerprint(const std::string& file, const std::string& hostPort)
{
    // A file that does not exist yet makes the first getline fail, so a first run gives "" just as
    // an unknown host does.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t sp = line.find(' ');
        // The whole text before the first space has to equal hostPort, so "unit:50" does not match
        // a line for "unit:5000". The first matching line decides; a line appended later for the
        // same host and port is not reached.
        if (sp != std::string::npos && line.compare(0, sp, hostPort) == 0) return normalFingerprint(line.substr(sp + 1));
    }
    return "";
}

// Appends the line "host:port FP" that pinnedFingerprint splits at its first space, and makes the
// missing directories on the way. False means that the pin was not stored.
bool pin(const std::string& file, const std::string& hostPort, const std::string& fp)
{
    std::size_t slash = file.rfind('/');
    if (slash != std::string::npos) {
        std::string dir = file.substr(0, slash);
        // Makes each parent in turn, starting at 1 to pass over a leading slash: "/a/b" gives
        // "/a", then "/a/b". The results are ignored because an existing directory also fails; a
        // real failure shows up at the fopen below.
        for (std::size_t at = 1; at <= dir.size(); ++at)
            if (at == dir.size() || dir[at] == '/') ::mkdir(dir.substr(0, at).c_str(), 0700);
    }
    // Append mode keeps the pins of the other hosts.
    FILE* f = std::fopen(file.c_str(), "a");
    if (!f) return false;
    std::fprintf(f, "%s %s\n", hostPort.c_str(), fp.c_str());
    // The line is still buffered until fclose, so a full disk is noticed here and not at the
    // fprintf.
    return std::fclose(f) == 0;
}

// The passphrase's first line from a file.
bool readPassphraseFile(const std::string& path, std::string& out)
{
    std::ifstream in(path);
    if (!in) return false;
    // getline takes off the line feed; the loop after it takes off the carriage return of a file
    // with CRLF line ends. Spaces are kept as part of the passphrase.
    std::getline(in, out);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
    return true;
}

// The audio frames received ("SO"), decoded, into a 48 kHz 16-bit stereo WAV; the
// arrival gaps are kept for the summary line.
struct AudioOut {
    // Null while no file is open; main tests it before it calls frame or close.
    FILE* f = nullptr;
    OpusDecoder* dec = nullptr;
    bool opus = true;
    uint64_t frames = 0;       // audio frames received
    uint64_t samples = 0;      // stereo sample frames written
    // One entry for each frame after the first, in arrival order, kept for the whole run.
    std::vector<double> gapsMs;
    std::chrono::steady_clock::time_point last{};

    // Stores v with its lowest byte first whatever the machine's byte order, as WAV wants: 48000
    // (0xBB80) becomes 80 BB 00 00.
    static void le32(uint8_t* p, uint32_t v)
    {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    // Called twice: from open with samples at 0, which reserves the 44 bytes in front of the
    // audio, and from close, when the final sizes are known.
    void header()
    {
        // After "fmt " come the chunk length 16, format 1 (PCM) and 2 channels, each
        // little-endian. The bytes not listed are zero and the lines below fill in those that
        // matter.
        uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0};
        // The RIFF size leaves out its own first 8 bytes, hence 36 and not 44. A stereo sample
        // frame takes 4 bytes, so one second (48000 frames) gives 192000 bytes of data and 192036
        // here.
        le32(h + 4, static_cast<uint32_t>(36 + samples * 4));
        le32(h + 24, 48000);
        le32(h + 28, 48000 * 4);
        // Bytes per stereo sample frame, then bits per sample.
        h[32] = 4;
        h[34] = 16;
        std::memcpy(h + 36, "data", 4);
        le32(h + 40, static_cast<uint32_t>(samples * 4));
        std::fseek(f, 0, SEEK_SET);
        std::fwrite(h, 1, sizeof h, f);
        // Back to the end, so that the next audio written follows what is there and does not
        // overwrite it.
        std::fseek(f, 0, SEEK_END);
    }
    bool open(const std::string& path, bool useOpus)
    {
        opus = useOpus;
        f = std::fopen(path.c_str(), "w+b");
        if (!f) return false;
        int err = 0;
        // The decoder is made in raw PCM mode too, where frame does not use it, because the return
        // value below depends on it.
        dec = opus_decoder_create(48000, 2, &err);
        header();
        return dec != nullptr;
    }
    // Takes the payload after the "SO" letters. A packet that cannot be decoded still counts in
    // frames and in the gaps, but adds nothing to samples or to the file.
    void frame(const uint8_t* data, std::size_t n)
    {
        auto now = std::chrono::steady_clock::now();
        // The first frame has no predecessor to measure from, so N frames give N-1 gaps. The time
        // is taken before decoding, which keeps the decoder's own time out of the gap.
        if (frames > 0) gapsMs.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        ++frames;
        // 5760 samples per channel are 120 ms at 48 kHz, the most one Opus packet can hold. The
        // buffer is static, so it is off the stack and shared by all instances.
        static int16_t pcm[5760 * 2];
        int got = 0;
        if (opus) {
            // The result counts samples per channel, not bytes or single values, which is why the
            // write below uses items of 4 bytes.
            got = opus_decode(dec, data, static_cast<int>(n), pcm, 5760, 0);
            if (got < 0) {
                std::fprintf(stderr, "tarvik-remote: undecodable audio frame %llu\n",
                             static_cast<unsigned long long>(frames));
                return;
            }
            std::fwrite(pcm, 4, static_cast<std::size_t>(got), f);
        } else {
            // Only whole stereo sample frames are kept: 963 bytes give 240 frames and the last 3
            // bytes are dropped. The bytes go to the file as they came, without a byte-order
            // change.
            got = static_cast<int>(n / 4);
            std::fwrite(data, 4, static_cast<std::size_t>(got), f);
        }
        samples += static_cast<uint64_t>(got);
    }
    // Finishes the file and prints the summary. A second call returns at once because f is null by
    // then.
    void close()
    {
        if (!f) return;
        // This has to come before fclose: it replaces the zero sizes written by open with the
        // final ones.
        header();
        std::fclose(f);
        f = nullptr;
        if (dec) opus_decoder_destroy(dec);
        std::vector<double> g = gapsMs;
        double mean = 0, maxDev = 0;
        for (double x : g) mean += x;
        if (!g.empty()) mean /= static_cast<double>(g.size());
        std::sort(g.begin(), g.end());
        // Integer division picks the index: with 200 gaps these are g[10] and g[190]. The index
        // stays below the size for any non-empty list; the empty list is handled apart because it
        // has no element to read.
        double p05 = g.empty() ? 0 : g[g.size() * 5 / 100], p95 = g.empty() ? 0 : g[g.size() * 95 / 100];
        // The largest distance from the mean in either direction, so one late frame shows here
        // even when the percentiles look even.
        for (double x : gapsMs) maxDev = std::max(maxDev, std::fabs(x - mean));
        std::printf("audio-out frames=%llu samples=%llu gap_mean_ms=%.3f gap_p05_ms=%.3f gap_p95_ms=%.3f gap_maxdev_ms=%.3f\n",
                    static_cast<unsigned long long>(frames), static_cast<unsigned long long>(samples), mean, p05, p95,
                    maxDev);
    }
};

// A WAV sent as "SO" frames at the real rate (Opus or raw PCM as configured).
struct AudioIn {
    std::vector<int16_t> pcm;  // stereo
    // An index into pcm is pos * 2. After a short last frame pos may stand beyond the end, since
    // pump advances it by a full frame.
    std::size_t pos = 0;       // sample frames sent
    // Stereo sample frames in one packet; 240 are 5 ms at 48 kHz.
    int frame = 240;
    bool opus = true;
    // The default of -1 never equals sent, so no frame is replaced.
    int corruptAt = -1;        // this frame (from 0) is sent as a corrupt packet
    int sent = 0;
    OpusEncoder* enc = nullptr;
    // When the next frame is due; a zero time means that pump has not run yet.
    std::chrono::steady_clock::time_point next{};

    AudioIn() = default;
    // The destructor frees enc, so a copy would free the same encoder twice.
    AudioIn(const AudioIn&) = delete;
    AudioIn& operator=(const AudioIn&) = delete;
    ~AudioIn()
    {
        if (enc) opus_encoder_destroy(enc);
    }

    // Reads the whole file into memory, walks its chunks to the audio and turns it into stereo.
    // The samples are taken as 16-bit at 48 kHz; neither property is read from the file. False
    // when it is no RIFF/WAVE file, holds no samples, or the encoder cannot be made.
    bool open(const std::string& path, int frameFrames, bool useOpus, int bitrate)
    {
        frame = frameFrames;
        opus = useOpus;
        std::ifstream in(path, std::ios::binary);
        std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) return false;
        std::size_t at = 12;
        // Used when no "fmt " chunk comes before the data.
        int channels = 2;
        // Each chunk is a 4-letter name, a 4-byte length and the payload, so a chunk needs at
        // least 8 bytes left to be looked at.
        while (at + 8 <= b.size()) {
            // The length is little-endian. Each byte goes through uint8_t because a plain char may
            // be negative and would smear its sign over the upper bits; the last one is widened to
            // 32 bits before the shift by 24.
            uint32_t len = static_cast<uint8_t>(b[at + 4]) | static_cast<uint8_t>(b[at + 5]) << 8 |
                           static_cast<uint8_t>(b[at + 6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 7])) << 24;
            // The channel count is at offset 2 of the payload, so 8 + 2 = 10 from the chunk's
            // start.
            if (!std::memcmp(b.data() + at, "fmt ", 4) && at + 12 <= b.size()) channels = static_cast<uint8_t>(b[at + 10]);
            if (!std::memcmp(b.data() + at, "data", 4)) {
                // The stated length is cut to what the file holds, so a truncated recording is
                // read up to its end. Dividing by 2 turns bytes into 16-bit samples.
                std::size_t n = std::min<std::size_t>(len, b.size() - at - 8) / 2;
                const int16_t* s = reinterpret_cast<const int16_t*>(b.data() + at + 8);
                // One step per sample frame. A mono sample goes to both sides; of more than two
                // channels only the first two are kept. The condition leaves out an incomplete
                // frame at the end.
                for (std::size_t i = 0; i + static_cast<std::size_t>(channels) <= n; i += static_cast<std::size_t>(channels)) {
                    pcm.push_back(s[i]);
                    pcm.push_back(s[i + (channels > 1 ? 1 : 0)]);
                }
                break;
            }
            // Chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
            at += 8 + len + (len & 1);
        }
        int err = 0;
        // Made in raw PCM mode too, since the return value asks for it.
        enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
        if (enc) opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
        return enc != nullptr && !pcm.empty();
    }
    bool done() const { return pos * 2 >= pcm.size(); }
    // Sends the frames that are due; -1 when the connection failed.
    int pump(RemoteClient& c)
    {
        auto now = std::chrono::steady_clock::now();
        // The clock starts at the first call and not at open, so time spent between the two does
        // not cause a burst of overdue frames.
        if (next.time_since_epoch().count() == 0) next = now;
        // A late call catches up: with 5 ms frames and a call 20 ms after the due time, five
        // frames go out in this loop.
        while (!done() && now >= next) {
            // Zeroed, so that a last frame that is only partly filled ends in silence. It holds
            // 2880 sample frames (60 ms), the limit main sets for frame.
            int16_t buf[2880 * 2] = {};
            // With 1000 sample frames and a frame of 240, the fifth pass finds pos at 960, copies
            // 40 and leaves 200 silent.
            std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(frame), pcm.size() / 2 - pos);
            std::memcpy(buf, pcm.data() + pos * 2, n * 4);
            pos += static_cast<std::size_t>(frame);
            uint8_t f[4 + 2 + 4096];
            int len = 0;
            // pos has already moved on, so the corrupt packet takes the place of this frame's
            // audio and the rest keeps its timing.
            if (sent == corruptAt) {
                len = 60;
                for (int i = 0; i < len; ++i) f[6 + i] = static_cast<uint8_t>(0xFF - i);
                f[6] = 0xFF;  // no Opus packet: the configuration code asks for a frame count that is absent
            } else if (opus) {
                // Opus takes only certain frame lengths (such as 2.5, 5, 10, 20, 40 and 60 ms).
                // Another PLAYUS makes this negative, and main then ends the run with "audio send
                // failed".
                len = opus_encode(enc, buf, frame, f + 6, 4096);
                if (len < 0) return -1;
            } else {
                len = frame * 4;
                std::memcpy(f + 6, buf, static_cast<std::size_t>(len));
            }
            // A WebSocket frame header: 0x82 is a final binary frame, 0x7E (126) says that the
            // length follows in two bytes, high byte first. The mask bit is clear, so the payload
            // goes out as it is.
            f[0] = 0x82;
            f[1] = 0x7E;
            // The length includes the two type letters: 960 bytes of raw audio give 962, sent as
            // 03 C2.
            f[2] = static_cast<uint8_t>((len + 2) >> 8);
            f[3] = static_cast<uint8_t>(len + 2);
            f[4] = 'S';
            f[5] = 'O';
            if (c.sendRaw(f, static_cast<std::size_t>(len + 6)) != 0) return -1;
            ++sent;
            // Counted from the due time and not from now, so that delays do not add up and the
            // average rate stays right. 240 sample frames make 5000 microseconds.
            next += std::chrono::microseconds(static_cast<long>(frame) * 1000000 / 48000);
        }
        return 0;
    }
};

// The "CF" sent at login without --cf: what the controller's first-run settings give.
constexpr const char* kDefaultCf = "30000,1,10000,10000,10";

void usage(FILE* to)
{
    // The text is a printf format: its single %s takes kDefaultCf, which keeps the help in step
    // with the default, and a literal percent sign added here would have to be doubled.
    std::fprintf(to,
                 "usage: tarvik-remote --host H --port P [--passphrase-file F] [--seconds N] [--status [--raw]]\n"
                 "                     [--tls [--fingerprint FP] [--known-hosts F]]\n"
                 "                     [--cmd TEXT]... [--cat TEXT]... [--cf B,C,CAPUS,PLAYUS,DEPTH]\n"
                 "                     [--connect-timeout S] [--source ADDR]\n"
                 "                     [--audio-out WAV] [--audio-in WAV] [--audio-corrupt N]\n"
                 "  --host H --port P       the controller's remote server (tarvik-sim prints its port)\n"
                 "  --passphrase-file F     the passphrase (the Passphrase line of the controller's\n"
                 "                          opt/set/setup.txt) as the first line of F; or TARVIK_PASSPHRASE;\n"
                 "                          --passphrase X works too but leaves it readable by every user\n"
                 "                          of this machine\n"
                 "  --tls                   connect over TLS (the controller's TlsPort); the certificate is\n"
                 "                          pinned on first use (~/.config/tarvik-remote/known_hosts) and a\n"
                 "                          changed one refused\n"
                 "  --fingerprint FP        pin the certificate's SHA-256 fingerprint up front\n"
                 "  --known-hosts F         the file of pinned fingerprints\n"
                 "  --seconds N             stay connected N seconds (default 5)\n"
                 "  --status                one line a second from the status records: band, antenna,\n"
                 "                          SWR, forward and input power, temperature, voltage, error\n"
                 "  --raw                   with --status: every record as it comes (about 25 a second)\n"
                 "  --cmd TEXT              a remote command for the controller (\"ST\" frame)\n"
                 "  --cat TEXT              a CAT text for the transceiver, e.g. \"FA;\" (relayed only while\n"
                 "                          the controller's CAT relay runs: EnableCAT in its settings)\n"
                 "  --cat-pty PATH          a pseudo-terminal linked as PATH that relays CAT both ways to the\n"
                 "                          remote transceiver: rig-control software opens PATH as the radio\n"
                 "                          (Hamlib: rigctl -m 2014 -r PATH); the link goes at the end\n"
                 "  --cf B,C,CAPUS,PLAYUS,DEPTH  the audio configuration sent to the controller:\n"
                 "        B       the controller's capture (sent audio) bit rate in bit/s, Opus; 0: raw PCM\n"
                 "        C       the playback (your audio) compression: 0 raw PCM, 1 Opus at 64 kbit/s,\n"
                 "                above 1 Opus at that bit rate\n"
                 "        CAPUS   the capture frame's length in microseconds (5000: 240 samples at 48 kHz)\n"
                 "        PLAYUS  the playback frame's length in microseconds (1..60000)\n"
                 "        DEPTH   the frames the controller buffers before it plays (0 or more)\n"
                 "      without --cf: %s (the controller's first-run audio); --cf none sends no\n"
                 "      configuration (the controller's settings then hold)\n"
                 "  --connect-timeout S     keep trying to connect S seconds (default 5)\n"
                 "  --source ADDR           connect from this local address\n"
                 "  --audio-out WAV         write the controller's audio, decoded, to WAV\n"
                 "  --audio-in WAV          send a 16-bit WAV as your audio at the real rate\n"
                 "  --audio-corrupt N       send frame N of --audio-in as a corrupt packet (tests)\n",
                 kDefaultCf);
}

// Text from the server as printable ASCII: other bytes as \xNN, so that a record or a
// reply cannot drive the terminal.
std::string printable(const std::string& in)
{
    std::string out;
    // As unsigned char, byte E9 prints as \xE9; a negative char would print with its sign extended
    // to eight digits.
    for (unsigned char c : in) {
        // The backslash is escaped as well, so that a received text "\x41" shows as "\x5Cx41" and
        // cannot be mistaken for an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        }
    }
    return out;
}

// SIGINT and SIGTERM end the run the normal way (the bridge's link removed, the summary printed).
volatile std::sig_atomic_t stopRequested = 0;
// Setting a sig_atomic_t flag is about all a signal handler may do; main's loop tests it on each
// pass and then leaves through its normal end.
void onStop(int) { stopRequested = 1; }

// A pseudo-terminal whose other side is named by a symbolic link, so that rig-control
// software on this machine opens the link as if the transceiver were here. What it writes
// goes to the remote transceiver as CAT texts (one per ';'); the replies come back.
struct CatPty {
    // -1 also tells main that there is no bridge.
    int master = -1;
    int slave = -1;     // held open: the terminal stays usable between the program's openings
    // Set only after the symbolic link has been made, so the destructor does not remove a path
    // this object did not create.
    std::string link;
    // Bytes after the last ';', held until the rest of their text arrives.
    std::string pending;

    // On failure fills why and returns false; whatever was opened by then is left to the
    // destructor.
    bool open(const std::string& path, std::string& why)
    {
        // lstat looks at the link itself, so a link left by an earlier run is replaced even when
        // its target is gone, while an ordinary file or directory at that path is refused and not
        // deleted.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            why = path + " exists and is not a symbolic link";
            return false;
        }
        // O_NOCTTY keeps the new terminal from becoming this process's controlling one. grantpt
        // and unlockpt have to succeed before the other side can be opened.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            why = std::string("no pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        const char* name = ::ptsname(master);
        slave = name ? ::open(name, O_RDWR | O_NOCTTY) : -1;
        if (slave < 0) {
            why = std::string("cannot open the pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        // Raw mode turns off echo and line editing; with echo on, each reply written to master
        // would come back from it and be sent out as a command. Master is then made non-blocking
        // so that take cannot stall the main loop, and the old link is removed because symlink
        // fails on an existing path.
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        ::unlink(path.c_str());
        if (::symlink(name, path.c_str()) != 0) {
            why = "cannot link " + path + ": " + std::strerror(errno);
            return false;
        }
        link = path;
        return true;
    }
    // The complete CAT texts written on the terminal since the last call.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        char buf[512];
        // Reads until nothing is left; on the non-blocking master that is an error return, which
        // ends the loop like any other failure.
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) pending.append(buf, static_cast<std::size_t>(n));
        // "FA;MD;I" gives "FA;" and "MD;" and leaves "I" for the next call. Each text keeps its
        // ';'.
        for (std::size_t k; (k = pending.find(';')) != std::string::npos;) {
            out.push_back(pending.substr(0, k + 1));
            pending.erase(0, k + 1);
        }
        // Checked after the complete texts are out, so only an unfinished one counts. It keeps
        // pending from growing without end when a program never sends a ';'.
        if (pending.size() > 256) pending.clear();  // no CAT text is that long
        return out;
    }
    // Does nothing without a bridge, so main can call it for each "CA" reply.
    void reply(const std::string& text)
    {
        if (master >= 0 && ::write(master, text.data(), text.size()) < 0) {
            // A full terminal nobody reads: the reply is lost, as on a serial line.
        }
    }
    ~CatPty()
    {
        // The link goes first, so that no program can open it by name while the terminal behind it
        // is being closed.
        if (!link.empty()) ::unlink(link.c_str());
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
};

// The connection ended before any frame came back: the server closes a refused login
// without a word, whether the close is met by a read or by a send.
void closedBeforeAnswer()
{
    std::fprintf(stderr,
                 "tarvik-remote: the controller closed the connection before answering: the passphrase "
                 "was refused (it is the Passphrase line of the controller's opt/set/setup.txt), or the "
                 "controller is backing off this address after a failed login (wait and try again)\n");
}

// A value refused: the option, what it wants and what it got; exit 2.
[[noreturn]] void refuse(const std::string& opt, const char* what, const std::string& got)
{
    std::fprintf(stderr, "tarvik-remote: %s wants %s, not '%s'\n", opt.c_str(), what, got.c_str());
    std::exit(2);
}

// Returns v as a number only if the whole text is one within lo..hi; otherwise refuse ends the
// program with status 2 and there is no return to the caller.
double wantNumber(const std::string& opt, const std::string& v, double lo, double hi, const char* what)
{
    char* end = nullptr;
    // strtod sets errno on overflow but does not clear it, so an old value would look like a
    // failure.
    errno = 0;
    double d = std::strtod(v.c_str(), &end);
    // *end catches trailing text as in "5s". An empty text needs its own test because *end is then
    // already the terminator, and NaN needs isfinite because it passes both range comparisons.
    if (v.empty() || *end || errno == ERANGE || !std::isfinite(d) || d < lo || d > hi) refuse(opt, what, v);
    return d;
}

// The same contract for whole numbers, in base 10 only: "010" is 10, and "0x10" is refused at the
// 'x'.
long wantInteger(const std::string& opt, const std::string& v, long lo, long hi, const char* what)
{
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || errno == ERANGE || n < lo || n > hi) refuse(opt, what, v);
    return n;
}

}  // namespace

// Runs in order: options, checks that need no connection, connect with TLS and upgrade,
// passphrase, queued texts, then the timed loop. Returns 0 after a normal end, 1 when the
// connection fails or closes, 2 for a bad option or a local file or terminal that cannot be used,
// 3 for a certificate that does not match.
int main(int argc, char** argv)
{
    // A TLS write to a controller that has gone raises SIGPIPE (OpenSSL writes with plain
    // write()): the failed write is reported as an error instead of killing the client.
    std::signal(SIGPIPE, SIG_IGN);
    std::string host, pass, source, passFile, fingerprint, knownHosts = defaultKnownHosts();
    bool passOnCommandLine = false, tls = false;
    int port = 0;
    double seconds = 5;
    double connectTimeoutS = 5;
    bool status = false;
    bool raw = false;
    std::string catPtyPath;
    std::vector<std::string> cmds, cats;
    std::string cf;
    std::string audioOutPath, audioInPath;
    int audioCorrupt = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // Whatever follows is taken, even if it begins with "--".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tarvik-remote: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--host") host = value();
        else if (a == "--port") port = static_cast<int>(wantInteger(a, value(), 1, 65535, "a port 1..65535"));
        else if (a == "--passphrase") {
            pass = value();
            // Remembered apart from pass, so that an empty passphrase given here still keeps the
            // environment variable from being used.
            passOnCommandLine = true;
        } else if (a == "--passphrase-file") passFile = value();
        else if (a == "--tls") tls = true;
        else if (a == "--fingerprint") fingerprint = value();
        else if (a == "--known-hosts") knownHosts = value();
        else if (a == "--seconds") seconds = wantNumber(a, value(), 0, 1e7, "a number of seconds 0..10000000");
        else if (a == "--status") status = true;
        else if (a == "--raw") raw = true;
        else if (a == "--cmd") cmds.push_back(value());
        else if (a == "--cat") cats.push_back(value());
        else if (a == "--cat-pty") catPtyPath = value();
        else if (a == "--cf") cf = value();
        else if (a == "--source") source = value();
        else if (a == "--audio-out") audioOutPath = value();
        else if (a == "--audio-in") audioInPath = value();
        else if (a == "--audio-corrupt") audioCorrupt = static_cast<int>(wantInteger(a, value(), 0, 1000000000, "a frame number 0 or more"));
        else if (a == "--connect-timeout") connectTimeoutS = wantNumber(a, value(), 0, 3600, "a number of seconds 0..3600");
        else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "tarvik-remote: unknown option %s (tarvik-remote --help lists them)\n", a.c_str());
            return 2;
        }
    }
    if (host.empty() || port == 0) {
        std::fprintf(stderr, "tarvik-remote: %s is required (tarvik-remote --help lists the options)\n",
                     host.empty() ? "--host H" : "--port P");
        return 2;
    }
    if (raw && !status) {
        std::fprintf(stderr, "tarvik-remote: --raw goes with --status\n");
        return 2;
    }
    // The audio configuration is checked whole before anything is sent.
    // It goes at login, so that the controller sends and expects what this client decodes
    // and sends; without --cf the controller's first-run audio.
    long v[5] = {};
    const bool sendCf = cf != "none";
    // With "none" the default is still parsed into v though not sent: the audio code below takes
    // its formats and frame length from v.
    if (!sendCf || cf.empty()) cf = kDefaultCf;
    {
        static const char* const kCfWhat[5] = {"B, a bit rate 0..510000 bit/s (0: raw PCM)",
                                               "C, 0 (raw PCM), 1 or a bit rate up to 510000",
                                               "CAPUS, a frame length 21..60000 us",
                                               "PLAYUS, a frame length 21..60000 us",
                                               "DEPTH, a frame count 0..1000"};
        // 21 us is the shortest length that still gives one sample at 48 kHz: 21 * 120 / 2500 = 1,
        // while 20 would give 0. 60000 us gives 2880, the largest frame AudioIn takes.
        static const long kCfLo[5] = {0, 0, 21, 21, 0}, kCfHi[5] = {510000, 510000, 60000, 60000, 1000};
        std::size_t from = 0;
        for (int k = 0; k < 5; ++k) {
            std::size_t comma = cf.find(',', from);
            // The first four numbers must be followed by a comma and the fifth must not. Four
            // numbers fail at k = 3, where no comma is found, and six at k = 4, where one is.
            if ((k < 4) != (comma != std::string::npos)) {
                std::fprintf(stderr, "tarvik-remote: --cf wants five numbers B,C,CAPUS,PLAYUS,DEPTH, not '%s' "
                                     "(tarvik-remote --help explains them)\n", cf.c_str());
                return 2;
            }
            std::string part = cf.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            v[k] = wantInteger("--cf", part, kCfLo[k], kCfHi[k], kCfWhat[k]);
            from = comma + 1;
        }
    }

    // The file wins over --passphrase, and both win over the environment. With none of them pass
    // stays empty and is sent so.
    if (!passFile.empty()) {
        if (!readPassphraseFile(passFile, pass)) {
            std::fprintf(stderr, "tarvik-remote: cannot read the passphrase file %s\n", passFile.c_str());
            return 2;
        }
    } else if (!passOnCommandLine) {
        if (const char* e = std::getenv("TARVIK_PASSPHRASE")) pass = e;
    }
    if (passOnCommandLine)
        std::fprintf(stderr, "tarvik-remote: warning: a passphrase on the command line can be read by every user of "
                             "this machine; use --passphrase-file or TARVIK_PASSPHRASE\n");
    // Caught here because normalFingerprint gives "" for a bad value, which secure would take for
    // "nothing pinned" and then accept the server's certificate.
    if (!fingerprint.empty() && normalFingerprint(fingerprint).empty()) {
        std::fprintf(stderr, "tarvik-remote: --fingerprint wants 32 bytes of hex (AB:CD:...)\n");
        return 2;
    }
    // The key in the known-hosts file is the host as typed, so a name and its IP address are
    // pinned separately.
    const std::string hostPort = host + ":" + std::to_string(port);

    using Clock = std::chrono::steady_clock;
    RemoteClient c;
    // Over TLS: the certificate is judged before the upgrade (nothing is sent to a
    // server that is not the one pinned). A mismatch ends the run at once.
    bool refusedCert = false;
    // Runs between the TCP connection and the upgrade; true at once without --tls. False means
    // either a failure worth another try or a wrong certificate, and refusedCert tells the loop
    // which.
    auto secure = [&]() {
        if (!tls) return true;
        if (c.startTls(host, 5000) != 0) return false;
        std::string got = c.peerFingerprint();
        // A --fingerprint takes precedence; the known-hosts file is then neither read nor written.
        std::string want = fingerprint.empty() ? pinnedFingerprint(knownHosts, hostPort) : normalFingerprint(fingerprint);
        // First use: the certificate is accepted and recorded. When it cannot be recorded the
        // connection still goes on with a warning, and the next run is a first use again.
        if (want.empty()) {
            if (pin(knownHosts, hostPort, got))
                std::fprintf(stderr, "tarvik-remote: first TLS connection to %s: certificate fingerprint %s pinned in %s\n",
                             hostPort.c_str(), got.c_str(), knownHosts.c_str());
            else
                std::fprintf(stderr, "tarvik-remote: warning: cannot pin the certificate in %s\n", knownHosts.c_str());
            return true;
        }
        // A plain text comparison, so peerFingerprint has to give the same upper-case pairs with
        // colons as normalFingerprint.
        if (got == want) return true;
        std::fprintf(stderr,
                     "tarvik-remote: the TLS certificate of %s has changed: fingerprint %s, pinned %s%s%s. "
                     "Connection refused, nothing was sent. If the unit's key was renewed on purpose, remove its line%s%s.\n",
                     hostPort.c_str(), got.c_str(), want.c_str(), fingerprint.empty() ? " in " : "",
                     fingerprint.empty() ? knownHosts.c_str() : "", fingerprint.empty() ? " from " : "",
                     fingerprint.empty() ? knownHosts.c_str() : "");
        refusedCert = true;
        return false;
    };
    // The controller may still be starting, or be serving another client, or be backing
    // off this address after a failure (it then closes at once): connect and upgrade
    // again until the time-out.
    auto connectEnd = Clock::now() + std::chrono::milliseconds(static_cast<long>(connectTimeoutS * 1000));
    // The && order matters: secure judges the certificate before upgrade sends anything. The
    // deadline is tested only after a failed attempt, so --connect-timeout 0 still tries once.
    for (;;) {
        // A server busy with a slow peer answers the upgrade after its login deadline.
        if (c.connectTo(host, port, 1000, source) == 0 && secure() && c.upgrade(host, 8000) == 0) break;
        // Ahead of the deadline test, since trying again would not change the certificate.
        if (refusedCert) return 3;
        if (Clock::now() >= connectEnd) {
            std::fprintf(stderr, "tarvik-remote: %s\n", c.error().c_str());
            return 1;
        }
        // A pause of 200 ms, so that a port that refuses at once is not tried in a tight loop.
        struct timespec ts{0, 200 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    uint8_t key[4] = {0x13, 0x57, 0x9B, 0xDF};
    if (c.sendPassphrase(pass, key) != 0) {
        std::fprintf(stderr, "tarvik-remote: %s\n", c.error().c_str());
        return 1;
    }
    // Says only that the passphrase was sent. Whether it was accepted shows later, when the first
    // frame sets heard.
    std::printf("connected host=%s port=%d%s\n", host.c_str(), port, tls ? " tls=1" : "");
    // Through a pipe stdout is buffered; the flush lets a reading program see the line now.
    std::fflush(stdout);
    // A local of main, so a return from here on runs its destructor and removes the link;
    // std::exit would skip that.
    CatPty catPty;
    if (!catPtyPath.empty()) {
        std::string why;
        if (!catPty.open(catPtyPath, why)) {
            std::fprintf(stderr, "tarvik-remote: --cat-pty %s: %s\n", catPtyPath.c_str(), why.c_str());
            return 2;
        }
        std::printf("cat-pty %s\n", catPtyPath.c_str());
        std::fflush(stdout);
    }

    // The results of these sends are not checked; a connection that has broken shows up in the
    // loop at a heartbeat or a read.
    for (const std::string& t : cats) c.sendBinary("CA", t.data(), t.size());
    if (sendCf) {
        // Two zero bytes, then the five values at offsets 2, 6, 10, 14 and 18. With the default,
        // 30000 is at 2 and the depth of 10 at 18.
        uint8_t d[22] = {};
        for (int k = 0; k < 5; ++k) putBe32(d + 2 + 4 * k, static_cast<uint32_t>(v[k]));
        c.sendBinary("CF", d, sizeof d);
    }
    for (const std::string& t : cmds) c.sendBinary("ST", t.data(), t.size());

    AudioOut audioOut;
    // A B of 0 means raw PCM, so the decoder is bypassed.
    if (!audioOutPath.empty() && !audioOut.open(audioOutPath, v[0] != 0)) {
        std::fprintf(stderr, "tarvik-remote: cannot write %s\n", audioOutPath.c_str());
        return 2;
    }
    AudioIn audioIn;
    audioIn.corruptAt = audioCorrupt;
    if (!audioInPath.empty()) {
        // Microseconds to samples at 48 kHz: 120 / 2500 is 48 / 1000, so 5000 gives 240 and 10000
        // gives 480.
        int frame = static_cast<int>(v[3] * 120 / 2500);
        // The range check on PLAYUS already gives 1..2880; this keeps pump's fixed buffer from
        // being overrun if those limits are changed.
        if (frame <= 0 || frame > 2880) frame = 240;
        // C is a flag and a rate in one: 0 is raw PCM, 1 is Opus at 64000 bit/s, and a larger
        // value is the Opus bit rate itself.
        if (!audioIn.open(audioInPath, frame, v[1] != 0, v[1] > 1 ? static_cast<int>(v[1]) : 64000)) {
            std::fprintf(stderr, "tarvik-remote: cannot read %s as a 16-bit WAV\n", audioInPath.c_str());
            return 2;
        }
    }

    // Negative until a heartbeat comes back; the closing line is then left out.
    double lastRttMs = -1;
    bool heard = false;        // a frame came after the passphrase
    int catReplies = 0;
    int catSent = static_cast<int>(cats.size());
    std::string lastStatus;    // the newest decoded record, printed once a second
    auto nextStatus = Clock::now() + std::chrono::seconds(1);
    auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    // Due now, so the first heartbeat goes out on the first pass.
    auto nextHb = Clock::now();
    int rc = 0;
    // Until this point the signals keep their default action, so an interrupt during the
    // connection attempts ends the program at once.
    std::signal(SIGINT, onStop);
    std::signal(SIGTERM, onStop);
    // Each pass sends what is due (heartbeat, audio, bridge texts), prints the status if its
    // second is up, then reads at most one frame. The wait in readFrame sets the pace, so a new
    // step here must not block.
    while (Clock::now() < end && !stopRequested) {
        if (Clock::now() >= nextHb) {
            // A refused login leaves the "CF" sent after it unread, and the server's close
            // then resets the connection: the send that meets it ends the run as a read does.
            if (c.sendHeartbeat() != 0) {
                std::printf("closed reason=\"%s\"\n", printable(c.error()).c_str());
                if (!heard) closedBeforeAnswer();
                rc = 1;
                break;
            }
            // Counted from now, so a delayed pass is followed by a normal interval and not by a
            // burst.
            nextHb = Clock::now() + std::chrono::milliseconds(300);
        }
        // Once the WAV has been sent pump does nothing and returns 0, and the connection stays up
        // until the end time.
        if (!audioInPath.empty() && audioIn.pump(c) != 0) {
            std::printf("closed reason=\"audio send failed\"\n");
            rc = 1;
            break;
        }
        if (status && !raw && !lastStatus.empty() && Clock::now() >= nextStatus) {
            std::printf("%s\n", lastStatus.c_str());
            std::fflush(stdout);
            // Cleared so that a second without a new record prints nothing instead of repeating
            // the old one.
            lastStatus.clear();
            nextStatus += std::chrono::seconds(1);
            // After a long silence the missed seconds are skipped; otherwise the records that
            // follow would be printed one after another until the schedule caught up.
            if (nextStatus < Clock::now()) nextStatus = Clock::now() + std::chrono::seconds(1);
        }
        if (catPty.master >= 0)
            for (const std::string& t : catPty.take()) {
                c.sendBinary("CA", t.data(), t.size());
                ++catSent;
            }
        std::vector<uint8_t> p;
        // The wait is shortest with --audio-in, because pump has to be called again within a few
        // milliseconds, longer with a bridge to poll, and longest when only the heartbeat is due.
        int r = c.readFrame(p, audioInPath.empty() ? (catPty.master >= 0 ? 10 : 50) : 1);
        if (r < 0) {
            std::printf("closed reason=\"%s\"\n", printable(c.error()).c_str());
            if (!heard) closedBeforeAnswer();
            rc = 1;
            break;
        }
        // 0 means that no frame came. One shorter than two bytes has no type letters, and it does
        // not count as an answer either.
        if (r == 0 || p.size() < 2) continue;
        heard = true;
        std::string type(p.begin(), p.begin() + 2);
        if (type == "HB") {
            lastRttMs = RemoteClient::heartbeatRoundTripMs(p);
            if (!status && p.size() >= 18)
                std::printf("hb rtt_ms=%.3f server_time=%u.%06u\n", lastRttMs, be32(p.data() + 2),
                            be32(p.data() + 6));
        } else if (type == "ST" && status) {
            char rtt[32];
            // Shows -1.000 until the first heartbeat has come back.
            std::snprintf(rtt, sizeof rtt, " hb_rtt_ms=%.3f", lastRttMs);
            std::string line = printable(DecodeStatusRecord(p.data() + 2, p.size() - 2)) + rtt;
            if (!raw) {
                lastStatus = line;
                continue;
            }
            std::printf("%s\n", line.c_str());
        } else if (type == "CF" && p.size() >= 20) {
            // p still has its type letters, so the values begin at 4, which matches offset 2 in
            // the "CF" payload sent above.
            std::printf("cf bitrate=%u compress=%u capture_us=%u play_us=%u\n", be32(p.data() + 4),
                        be32(p.data() + 8), be32(p.data() + 12), be32(p.data() + 16));
        } else if (type == "CA" || type == "PA") {
            if (type == "CA") {
                ++catReplies;
                // The program on the terminal gets the bytes unchanged, without the type letters;
                // only the copy printed below is escaped.
                catPty.reply(std::string(p.begin() + 2, p.end()));
            }
            // The controller's text reaches a terminal: no control bytes pass.
            std::printf("%s %s\n", type == "CA" ? "cat" : "param", EscapeBytes(p.data() + 2, p.size() - 2, 1024).c_str());
        } else if (type == "SO") {
            if (audioOut.f) audioOut.frame(p.data() + 2, p.size() - 2);
            // Skips the flush below, which is not needed for each audio frame since nothing was
            // printed.
            continue;
        } else if (type == "SP" && p.size() >= 10) {
            std::printf("spectrum total=%u offset=%u\n", be32(p.data() + 2), be32(p.data() + 6));
        }
        std::fflush(stdout);
    }
    // The newest record may not have had its turn yet; this shows it, also in a run shorter than a
    // second.
    if (status && !raw && !lastStatus.empty()) std::printf("%s\n", lastStatus.c_str());
    // Only after a normal end: when the connection broke, the missing reply is already explained.
    if (catSent > 0 && catReplies == 0 && rc == 0)
        std::fprintf(stderr,
                     "tarvik-remote: no CAT reply from the transceiver: the controller relays CAT only while its CAT "
                     "relay runs and the transceiver's CAT port is open (EnableCAT: 1 in its opt/set/setup.txt; "
                     "off in the first-run settings; its log says \"CA frame dropped\" when the port is closed)\n");
    // AudioOut has no destructor, so without this call the WAV would keep the zero sizes of its
    // first header.
    if (audioOut.f) audioOut.close();
    if (!audioInPath.empty()) std::printf("audio-in frames=%d\n", audioIn.sent);
    if (lastRttMs >= 0) std::printf("hb_rtt_ms=%.3f\n", lastRttMs);
    return rc;
}
