// The data link: framing, the parameter record and its setting rule, the spectrum
// rotation, the requests, and the Serial thread against the simulated data link.
#include "app/ThreadTable.h"
#include "core/Errors.h"
#include "core/Threads.h"
#include "radio/Serial.h"
#include "radio/ParamRecord.h"
#include "sim/SimDataLink.h"
#include "sim/SimStation.h"
#include "../support/World.h"

#include <cstring>
#include <functional>

#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// One decoded message, kept by value so that the tests can compare it after the decoder's feed has
// returned. A length of -1 marks a message reported from its header alone, as in the table of
// message forms.
struct Seen {
    int type;
    char sub;
    int length;
    std::string payload;
};

// The decoder's callback; ctx is the vector that the test handed to the constructor. The payload
// pointer is read only when the length is above 0, which also keeps -1 from being cast to a huge
// size_t.
void collect(void* ctx, const DataLinkMessage& m)
{
    auto* v = static_cast<std::vector<Seen>*>(ctx);
    v->push_back({m.type, m.subType, m.length,
                  m.length > 0 ? std::string(reinterpret_cast<const char*>(m.payload), static_cast<size_t>(m.length))
                               : std::string()});
}

std::string msg(int type, char sub, const std::string& payload) { return SimDataLink::message(type, sub, payload); }

}  // namespace

// Length characters are '0'..'?' (0..15), least significant first; others refuse the message.
TEST(DataLinkFraming, LengthCharacters)
{
    // Each character is worth its distance from '0' times 16 to the power of its place, counted
    // from the left. So "0040" is 4 * 256 = 1024, and "?:00" is 15 + 10 * 16 = 175 = 0xAF. A
    // single character out of range makes the whole result -1.
    struct {
        const char* legend;
        const char* chars;
        int expect;
    } rows[] = {
        {"4 in the lowest digit", "4000", 4},
        {"4 in the third digit", "0040", 1024},
        {"':' to '?' count 10 to 15", "?:00", 0xAF},
        {"all '?' is the largest", "????", 0xFFFF},
        {"'/' below the range", "/000", -1},
        {"'@' above the range", "00@0", -1},
    };
    for (auto& r : rows) EXPECT_EQ(dataLinkLength(reinterpret_cast<const uint8_t*>(r.chars)), r.expect) << r.legend;
}

// Every message form: what the framing dispatches, and what it skips.
TEST(DataLinkFraming, MessageForms)
{
    // The parameter payload built from default fields is 31 bytes long, the length expected in the
    // first row.
    std::string params = SimDataLink::parameterPayload({});
    // A header is six bytes: type, sub-type and four length characters. In the hunted row the
    // seven payload bytes themselves spell a type 1 message of length 1 with payload "z", so the
    // outer header is reported with -1 and the inner message follows. After type 5 the bytes 'a'
    // and 'b' are above 14 and are passed over. The literals are split after \x01 because a hex
    // escape would otherwise swallow the digit behind it.
    struct Row {
        const char* legend;
        std::string bytes;
        std::vector<std::pair<int, int>> expect;  // type, length (-1: header only, payload not read)
        int refused;
    } rows[] = {
        {"a parameter message", msg(1, '1', params), {{1, 31}}, 0},
        {"a spectrum message", msg(0, '0', std::string(1024, 'x')), {{0, 1024}}, 0},
        {"leading garbage above 14 is skipped", std::string("\xff\x20\x7f", 3) + msg(1, '1', "abcd"), {{1, 4}}, 0},
        {"type 0 with sub-type '1': payload not read, its bytes are hunted",
         msg(0, '1', std::string("\x01" "1" "1000" "z", 7)), {{0, -1}, {1, 1}}, 0},
        {"type 5 is logged and skipped", msg(5, '1', "ab") + msg(1, '1', "q"), {{5, -1}, {1, 1}}, 0},
        {"a bad length character refuses the header", std::string("\x01" "1" "1@00", 6) + msg(1, '1', "ok"),
         {{1, 2}}, 1},
        {"zero length dispatches without payload", msg(1, '1', ""), {{1, 0}}, 0},
    };
    for (Row& r : rows) {
        std::vector<Seen> seen;
        DataLinkDecoder d(collect, &seen);
        d.feed(reinterpret_cast<const uint8_t*>(r.bytes.data()), static_cast<int>(r.bytes.size()));
        // The size must match before the loop, which indexes r.expect by the positions of seen.
        ASSERT_EQ(seen.size(), r.expect.size()) << r.legend;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].type, r.expect[i].first) << r.legend;
            EXPECT_EQ(seen[i].length, r.expect[i].second) << r.legend;
        }
        EXPECT_EQ(d.refused(), r.refused) << r.legend;
        // The decoder must end each row waiting for a new header; a payload still being collected
        // would take in the start of the next message.
        EXPECT_FALSE(d.midMessage()) << r.legend;
    }
}

// A length of 2000 or more is clamped to 1999: exactly 1999 payload bytes are taken.
TEST(DataLinkFraming, OverlongLengthIsClamped)
{
    std::vector<Seen> seen;
    DataLinkDecoder d(collect, &seen);
    // The explicit length 2 is needed because the type byte is zero and would otherwise end the
    // string at once.
    std::string head = std::string("\x00" "0", 2) + "????";  // 65535
    std::string body(1999, 'a');
    // The message behind the body shows where the clamped payload stops: if the decoder took more
    // than 1999 bytes it would eat this header, and "z" would not be reported.
    std::string all = head + body + msg(1, '1', "z");
    // Byte by byte: a payload split over reads is collected whole.
    for (char c : all) d.feed(reinterpret_cast<const uint8_t*>(&c), 1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].length, 1999);
    EXPECT_EQ(seen[1].payload, "z");
}

// The setting rule: above 0 stored; 0 stores minus the last absolute value; then 0 takes the default.
TEST(ParameterRecord, SettingRule)
{
    // A negative field means that the setting is off and still holds its last level: 7 becomes -7
    // at the first 0 and stays there. The default is used only when no level was ever stored,
    // which is the case before = 0.
    struct {
        const char* legend;
        int32_t before, received, def, expect;
    } rows[] = {
        {"a value is stored", -7, 9, -1, 9},
        {"0 after 7 stores -7", 7, 0, -1, -7},
        {"0 again stays -7", -7, 0, -1, -7},
        {"a first 0 takes the default -1", 0, 0, -1, -1},
        {"a first 0 of the main volume takes 50", 0, 0, 50, 50},
        {"a first 0 of the side volume takes 5", 0, 0, 5, 5},
    };
    for (auto& r : rows) {
        int32_t f = r.before;
        applySettingRule(f, r.received, r.def);
        EXPECT_EQ(f, r.expect) << r.legend;
    }
}

// Decoding a parameter payload: every field group, the validity bits, short payloads.
TEST(ParameterRecord, Decoding)
{
    DataLinkParams p;
    p.freqHz = 14074000;
    p.mode = 4;
    p.squelch = 7;
    p.nr = 3;
    p.nb = 0;
    p.att = 1;
    p.lp = 0;
    p.an = 2;
    p.level = -73;
    p.volume = 33;
    p.offsetMode = 0x2BC;
    p.offsetHz = -1500;
    p.filterMid = 6;
    std::string pay = SimDataLink::parameterPayload(p);
    // The array is left uninitialised on purpose of the first call's last argument: with true the
    // decoding must start from a zeroed record. The checks on nb and lp depend on it, since a
    // received 0 gives the default -1 only when the field was 0 before. The later calls pass false
    // and build on what is already here.
    int32_t r[RP::count];
    decodeCmdParameters(r, reinterpret_cast<const uint8_t*>(pay.data()), 31, true);
    EXPECT_EQ(r[RP::freqA], 14074000);
    EXPECT_EQ(r[RP::freqCurrent], 14074000);
    EXPECT_EQ(r[RP::freqLast], 14074000);
    EXPECT_EQ(r[RP::modeA], 4);
    EXPECT_EQ(r[RP::modeCurrent], 4);
    EXPECT_EQ(r[RP::squelch], 7);
    EXPECT_EQ(r[RP::nr], 3);
    EXPECT_EQ(r[RP::nb], -1);
    EXPECT_EQ(r[RP::att], 1);
    EXPECT_EQ(r[RP::lp], -1);
    EXPECT_EQ(r[RP::an], 2);
    EXPECT_EQ(r[RP::level], -73);
    EXPECT_EQ(r[RP::volume], 33);
    EXPECT_EQ(r[RP::offsetMode], 0x2BC);
    EXPECT_EQ(r[RP::offsetHz], -1500);
    EXPECT_EQ(r[RP::filterIndex], 7);
    EXPECT_EQ(r[RP::audioGate], 1);

    // VFO B's message with B operating: B's frequency becomes current, A stays.
    DataLinkParams b = p;
    // The operating VFO selects what becomes current. The frequency that was current until now,
    // A's 14074000, must move to freqPrev.
    b.freqIsVfoB = true;
    b.vfoBActive = true;
    b.freqHz = 7050000;
    b.mode = 0;
    b.squelch = 0;  // 0 after 7: -7
    pay = SimDataLink::parameterPayload(b);
    decodeCmdParameters(r, reinterpret_cast<const uint8_t*>(pay.data()), 31, false);
    EXPECT_EQ(r[RP::freqA], 14074000);
    EXPECT_EQ(r[RP::freqB], 7050000);
    EXPECT_EQ(r[RP::freqCurrent], 7050000);
    EXPECT_EQ(r[RP::freqPrev], 14074000);
    EXPECT_EQ(r[RP::modeCurrent], 0);
    EXPECT_EQ(r[RP::squelch], -7);

    // A 9-byte payload updates only byte 0 and the frequency; ':'..'?' are digits 10..15.
    const uint8_t nine[9] = {0x00, '0', '0', ':', '?', '0', '0', '0', '1'};
    int32_t before[RP::count];
    // The copy is taken after the two full messages, so the fields compared below hold decoded
    // values and a short payload that overwrote them would show.
    std::memcpy(before, r, sizeof r);
    decodeCmdParameters(r, nine, 9, false);
    // The frequency is eight hex digits with the most significant first, the reverse of the length
    // characters: 0, 0, 10, 15, 0, 0, 0, 1 give 0x00AF0001. Byte 0 is zero, which assigns the
    // frequency to A and clears vfoBActive.
    EXPECT_EQ(r[RP::freqA], 0x00AF0001);
    EXPECT_EQ(r[RP::vfoBActive], 0);
    for (int i : {RP::modeA, RP::modeB, RP::squelch, RP::nr, RP::volume, RP::offsetHz, RP::level})
        EXPECT_EQ(r[i], before[i]) << "field " << i;

    // Validity bits clear: the groups are not touched.
    std::string bad = SimDataLink::parameterPayload(p);
    bad[9] = static_cast<char>(bad[9] & 0x7F);   // mode group not valid
    bad[11] = static_cast<char>(0x80 | 3);       // squelch group: bits 7-6 are 10
    bad[14] = static_cast<char>(0x20 | 9);       // NR: high nibble 2
    // Squelch is -7 here and NR is 3, while the altered payload carries 3 and 9, so a decoder that
    // ignored the validity bits would change both.
    std::memcpy(before, r, sizeof r);
    decodeCmdParameters(r, reinterpret_cast<const uint8_t*>(bad.data()), 31, false);
    EXPECT_EQ(r[RP::modeA], before[RP::modeA]);
    EXPECT_EQ(r[RP::squelch], before[RP::squelch]);
    EXPECT_EQ(r[RP::nr], before[RP::nr]);
}

// Byte 10 with bit 0 clear resets the playback ring at every parameter message.
TEST(ParameterRecord, ClosedAudioGateResetsPlayback)
{
    World wd;
    Works* w = wd.w;
    // The ring is put in mid-playback first, so that each zero below is the work of the reset. The
    // prebuffer restarts at minus the depth: 12 gives -12.
    w->audio.playDepth = 12;
    w->audio.playWrite = 5;
    w->audio.playRead = 3;
    w->audio.playStarted = 1;
    DataLinkParams p;
    p.audioGate = false;
    std::string pay = SimDataLink::parameterPayload(p);
    storeParameters(w, reinterpret_cast<const uint8_t*>(pay.data()), 31);
    EXPECT_EQ(w->audio.playPrebuffer.load(), -12);
    EXPECT_EQ(w->audio.playWrite.load(), 0);
    EXPECT_EQ(w->audio.playRead.load(), 0);
    EXPECT_EQ(w->audio.playStarted.load(), 0);
}

// The rotation start stays inside the line for every offset the 20-bit field can carry.
TEST(Spectrum, RotationStartStaysInTheLine)
{
    // About 187.5 Hz move the start by one place, from 85 at no offset. 1000 Hz give 5.33, and
    // 90.33 is truncated to 90. The mode offset counts only in the rows with modes 4 and 6, with
    // opposite signs. An expected -1 means that only the range is checked.
    struct {
        const char* legend;
        int32_t offHz, offMode, mode;
        int expect;
    } rows[] = {
        {"no offset", 0, 0, 1, 85},
        {"1000 Hz up", 1000, 0, 1, 90},
        {"mode 4 subtracts the mode offset", 0, 3000, 4, 69},  // 85 - 15.999
        {"mode 6 adds it", 0, 3000, 6, 100},  // 85 + 15.999, truncated
        {"a small negative shift turns once", -20000, 0, 1, 1002},  // 1024 + 85 - 106.66
        {"the most negative offset", -524288, 0, 1, -1},
        {"the largest offset", 524287, 0, 1, -1},
    };
    for (auto& r : rows) {
        int s = spectrumStart(r.offHz, r.offMode, r.mode);
        // At -524288 Hz the shift is about -2796 places, more than two full lines of 1024, so
        // adding a single turn would leave the index negative.
        EXPECT_GE(s, 0) << r.legend;
        EXPECT_LT(s, 1024) << r.legend;
        if (r.expect >= 0) {
            EXPECT_EQ(s, r.expect) << r.legend;
        }
    }
}

namespace {
// The writer's signature has no context argument, so the list has to be reached through a global.
std::vector<std::string>* g_sent = nullptr;  // the capturing writer's list (this test only)
bool capture(Works*, const std::string& t)
{
    g_sent->push_back(t);
    return true;
}
}  // namespace

// The requests after a message: which texts are sent and what the bits become.
TEST(Requests, ServedInOrder)
{
    // A served request moves its flag on: 0x04 becomes 0x08, 0x20 becomes 0x40 and the drive flag
    // 0x01 becomes 0x02. The key request 0x01 is simply cleared, except while 0x10 is set without
    // 0x20, when it stays pending and nothing is sent. In the last row 0x24 therefore ends as
    // 0x48. The drive level is padded to four digits, so 100 is sent as "TQ0100;".
    struct Row {
        const char* legend;
        uint8_t atf, txk, pwr;
        int powerValue;
        std::vector<std::string> sent;
        uint8_t atfAfter, txkAfter, pwrAfter;
        int txHold;
    } rows[] = {
        {"return to receive after a search", 0x04, 0, 0, 0, {"RX;"}, 0x08, 0, 0, 0},
        {"tune carrier for a search", 0x20, 0, 0, 0, {"TU120;TX2;"}, 0x40, 0, 0, 0},
        {"key request without transmit: receive and hold", 0, 0x01, 0, 0, {"RX;"}, 0, 0, 0, 30},
        {"transmit test, no antenna change", 0, 0x03, 0, 0, {"TU120;TX2;"}, 0, 0x02, 0, 0},
        {"antenna change asked, not confirmed: wait", 0, 0x13, 0, 0, {}, 0, 0x13, 0, 0},
        {"antenna change confirmed: key", 0, 0x33, 0, 0, {"TU120;TX2;"}, 0, 0x32, 0, 0},
        {"drive level", 0, 0, 0x01, 2500, {"TQ2500;"}, 0, 0, 0x02, 0},
        {"all at once, in order", 0x24, 0x01, 0x01, 100, {"RX;", "TU120;TX2;", "RX;", "TQ0100;"}, 0x48, 0, 0x02,
         30},
    };
    for (Row& r : rows) {
        // A new World for each row keeps the flags and the hold time of one row out of the next.
        World wd;
        Works* w = wd.w;
        std::vector<std::string> sent;
        g_sent = &sent;
        w->tuner.autoTuneFlags = r.atf;
        w->radio.txKeyFlags = r.txk;
        w->tuner.powerReqFlags = r.pwr;
        w->tuner.powerReqValue = r.powerValue;
        ServeRequests(w, capture);
        EXPECT_EQ(sent, r.sent) << r.legend;
        EXPECT_EQ(w->tuner.autoTuneFlags.load(), r.atfAfter) << r.legend;
        EXPECT_EQ(w->radio.txKeyFlags.load(), r.txkAfter) << r.legend;
        EXPECT_EQ(w->tuner.powerReqFlags.load(), r.pwrAfter) << r.legend;
        EXPECT_EQ(w->radio.txHold.load(), r.txHold) << r.legend;
        // The list is local to this pass of the loop, so the pointer is cleared before the list is
        // destroyed.
        g_sent = nullptr;
    }
}

namespace {
bool waitFor(const std::function<bool()>& f, int ms)
{
    // The time spent inside f is not counted, so ms is roughly the shortest wait before giving up.
    // The check after the loop catches a condition that came true during the last sleep.
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}
// -1 stands for "no record available" and matches none of the awaited frequencies, so a wait
// simply goes on.
int32_t currentFreq(Works* w)
{
    int32_t r[kRadioParams];
    return getParameters(r, w) ? r[RP::freqCurrent] : -1;
}
}  // namespace

// The thread against the simulated data link: the record follows the station, faults
// in the stream are skipped, the requests reach the transceiver, a hang-up is noticed
// and the link comes back when the adapter does.
TEST(SerialThread, FollowsTheStationThroughFaultsAndReplug)
{
    World wd;
    Works* w = wd.w;
    SimStation station;
    SimDataLinkConfig cfg;
    cfg.station = &station;
    cfg.linkPath = wd.file("/dev/ZANTSER");
    cfg.spectrumPeriodMs = 100;
    SimDataLink link(cfg);
    // The simulated port must exist before the thread starts, because a port that cannot be opened
    // ends the thread.
    ASSERT_TRUE(link.start());
    w->core.running = 1;
    // While errors are masked AddErrore does nothing, and the hang-up below could not be observed.
    w->core.errorsMasked = 0;
    w->core.setup.SerPort.set("/dev/ZANTSER");
    w->core.setup.dataLinkOn = '1';
    w->core.setup.spectrumOn = '1';
    w->radio.ModeWorkIdx = 1;
    ASSERT_GE(StartTableThread(w, ThreadId::DataLink), 0);
    station.setFreq(7074000);
    EXPECT_TRUE(waitFor([&] { return currentFreq(w) == 7074000; }, 3000));
    float level = 0;
    EXPECT_TRUE(waitFor([&] {
        // The lock is held because the Serial thread updates the spectrum while this test reads
        // it. With no offset the rotation starts at 85, so the middle of the received line, 512,
        // is found at 512 - 85 = 427.
        MutexLock g(w->radio.serMut);
        level = w->supervisor.spectrum.levels[512 - 85];
        return level > -100;
    }, 2000));

    link.sendBadLength();
    link.sendUnknownType();
    link.sendTruncated();
    // A new frequency sent behind the three faults can only be recorded if the decoder has found
    // its way back to a message start.
    station.setFreq(21074000);
    EXPECT_TRUE(waitFor([&] { return currentFreq(w) == 21074000; }, 3000));

    w->tuner.autoTuneFlags = 0x20;
    EXPECT_TRUE(waitFor([&] { return station.keyed(); }, 2000));
    EXPECT_EQ(w->tuner.autoTuneFlags.load(), 0x40);
    // The bit is added atomically because the Serial thread changes the same flags; a plain store
    // would wipe its 0x40. Serving 0x04 sends "RX;", which releases the carrier.
    w->tuner.autoTuneFlags.fetch_or(0x04);
    EXPECT_TRUE(waitFor([&] { return !station.keyed(); }, 2000));

    link.hangUp(1500);
    EXPECT_TRUE(waitFor([&] { return ExistError(w, ErrorCode::OxaExtio) == 1; }, 2000));
    EXPECT_TRUE(waitFor([&] { return w->radio.serFD.load() < 0; }, 1000));
    // The station is retuned only after the descriptor is closed, so this value has to arrive
    // through a reopened port. The wait of 5000 ms leaves room for the hang-up time and the
    // reopening.
    station.setFreq(3573000);
    EXPECT_TRUE(waitFor([&] { return currentFreq(w) == 3573000; }, 5000));

    // Clearing dataLinkOn is what ends the thread. The descriptor is checked after the join, when
    // the thread can no longer change it, and the simulated link stops last so that its end is not
    // taken for another hang-up.
    w->core.setup.dataLinkOn = '0';
    EXPECT_TRUE(JoinThread(w->radio.thrSer));
    EXPECT_LT(w->radio.serFD.load(), 0);
    link.stop();
}

// A silent link raises error 8 after 1.5 s, once per hold period, only in work mode 1.
TEST(SerialThread, SilenceRaisesTheLinkError)
{
    World wd;
    Works* w = wd.w;
    SimStation station;
    SimDataLinkConfig cfg;
    cfg.station = &station;
    cfg.linkPath = wd.file("/dev/ZANTSER");
    SimDataLink link(cfg);
    // Silence is set before the start, so that not even one message gets out and postpones the
    // error.
    link.setSilent(true);
    ASSERT_TRUE(link.start());
    w->core.running = 1;
    w->core.errorsMasked = 0;
    w->core.setup.SerPort.set("/dev/ZANTSER");
    w->core.setup.dataLinkOn = '1';
    w->radio.ModeWorkIdx = 1;
    // The clock starts before the thread, so start-up time can only lengthen the measured span.
    // The lower bound of 1400 ms leaves 100 ms of tolerance below the 1.5 s limit.
    auto t0 = std::chrono::steady_clock::now();
    StartTableThread(w, ThreadId::DataLink);
    EXPECT_TRUE(waitFor([&] { return ExistError(w, ErrorCode::OxaExtio) == 1; }, 3000));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 1400);
    EXPECT_EQ(w->amp.linkErrHold.load(), 2000);
    w->core.setup.dataLinkOn = '0';
    EXPECT_TRUE(JoinThread(w->radio.thrSer));
    link.stop();
}

// A port that cannot be opened raises error 25 and ends the thread.
TEST(SerialThread, MissingPortRaisesOpenError)
{
    World wd;
    Works* w = wd.w;
    w->core.running = 1;
    w->core.errorsMasked = 0;
    w->core.setup.SerPort.set("/dev/nothing");
    w->core.setup.dataLinkOn = '1';
    StartTableThread(w, ThreadId::DataLink);
    // dataLinkOn is still '1' here, so the join returns only because the thread gives up by
    // itself. Joining first also ensures that the error has been raised before it is looked up.
    EXPECT_TRUE(JoinThread(w->radio.thrSer));
    EXPECT_EQ(ExistError(w, ErrorCode::DataPortOpen), 1);
}
