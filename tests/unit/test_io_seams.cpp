// The serial-port and sound-stream seams' failures as the links and the audio threads
// meet them. The test's backends fail on demand and otherwise pass every call to the
// device's own (the simulators' pseudo-terminals, the simulated codec through the
// sound library), so each failure lands in a running link or stream.
#include "amp/Linear.h"
#include "core/Errors.h"
#include "app/ThreadTable.h"
#include "core/Threads.h"
#include "platform/Pcm.h"
#include "platform/SerialPorts.h"
#include "platform/device/PcmAlsa.h"
#include "platform/device/SerialTermios.h"
#include "radio/CATserial.h"
#include "radio/Serial.h"
#include "remote/AudioCapture.h"
#include "remote/AudioPlayback.h"
#include "sim/SimAmp.h"
#include "sim/SimDataLink.h"
#include "sim/SimStation.h"
#include "sim/alsa/SimCodec.h"
#include "tables/Calibration.h"
#include "../support/World.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace {

bool waitFor(const std::function<bool()>& pred, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Termios, except for the failures asked for: the next opens fail at a step, the next
// writes fail (after writing part of the bytes, when `partWritten`).
class FaultySerial : public SerialTermios {
public:
    std::atomic<int> openFaults{0};
    SerialFault::Step openStep = SerialFault::Open;
    int openError = ENOENT;
    std::atomic<int> opens{0};
    std::atomic<int> writeFaults{0};
    int writeError = EIO;
    bool partWritten = false;

    int open(const std::string& path, const SerialConfig& config, SerialFault& fault) override
    {
        ++opens;
        if (openFaults.load() > 0) {
            --openFaults;
            fault.step = openStep;
            fault.error = openError;
            fault.text = std::strerror(openError);
            return -1;
        }
        return SerialTermios::open(path, config, fault);
    }
    long write(int port, const void* data, std::size_t n, int stallMs) override
    {
        if (writeFaults.load() > 0) {
            --writeFaults;
            if (partWritten && n > 1) SerialTermios::write(port, data, n / 2, stallMs);
            errno = writeError;
            return -1;
        }
        return SerialTermios::write(port, data, n, stallMs);
    }
};

struct SerialRig {
    World world;
    Works* w = world.w;
    FaultySerial serial;
    SerialRig()
    {
        world.sandbox->platform().serial = &serial;
        w->core.running = 1;
        w->core.errorsMasked = 0;
        logCaptureStart();
    }
    ~SerialRig()
    {
        w->core.running = 0;
        logCaptureStop();
    }
};

struct OpenFault {
    const char* legend;
    SerialFault::Step step;
    int error;
    const char* what;  // the failed step as the port fault names it
};
const OpenFault kOpenFaults[] = {
    {"no such device", SerialFault::Open, ENOENT, "Unable to open device"},
    {"line refused", SerialFault::Configure, EINVAL, "Unable to set comm port"},
};

std::string logLine(const char* what, const std::string& port, int error)
{
    return std::string(what) + " " + port + " (" + std::strerror(error) + ")";
}

// The amplifier link: the fault is shown and logged with its reason, the thread tries
// again about once a second and the link runs once the port opens.
TEST(SerialSeam, AmpLinkOpenFailureIsShownAndRetried)
{
    for (const OpenFault& f : kOpenFaults) {
        SCOPED_TRACE(f.legend);
        SerialRig rig;
        Works* w = rig.w;
        SimAmpConfig cfg;
        cfg.linkPath = rig.world.file("/dev/ttyAMA0");
        SimAmp amp(cfg);
        ASSERT_TRUE(amp.start());
        SetDefaultOffsets(w);
        InitErrorDesc(w);
        rig.serial.openStep = f.step;
        rig.serial.openError = f.error;
        rig.serial.openFaults = 2;
        std::thread link([w] { Linear(w); });
        EXPECT_TRUE(waitFor([&] { return w->core.portErrorKind.load() == 1; }, 5000));
        EXPECT_EQ(w->core.portErrorText.get(), std::string("Linear: ") + f.what + " /dev/ttyAMA0");
        EXPECT_TRUE(logCapturedContains(logLine(f.what, "/dev/ttyAMA0", f.error)));
        std::size_t n = amp.frameCount();
        EXPECT_TRUE(waitFor([&] { return w->core.portErrorKind.load() == 0 && amp.frameCount() > n + 4; }, 10000));
        EXPECT_GE(rig.serial.opens.load(), 3);
        EXPECT_GE(w->amp.linFD.load(), 0);
        w->core.running = 0;
        link.join();
        EXPECT_EQ(w->amp.linFD.load(), -1);
        amp.stop();
    }
}

// A write the port refuses: a full line is a failed exchange that the retry rule sends
// again; a port that has gone is closed and reopened. The link goes on after both.
TEST(SerialSeam, AmpLinkWriteFailures)
{
    SerialRig rig;
    Works* w = rig.w;
    SimAmpConfig cfg;
    cfg.linkPath = rig.world.file("/dev/ttyAMA0");
    SimAmp amp(cfg);
    ASSERT_TRUE(amp.start());
    SetDefaultOffsets(w);
    InitErrorDesc(w);
    std::thread link([w] { Linear(w); });
    ASSERT_TRUE(waitFor([&] { return amp.frameCount() > 8; }, 10000));

    rig.serial.writeError = EAGAIN;
    rig.serial.partWritten = true;
    int opens = rig.serial.opens.load();
    rig.serial.writeFaults = 1;
    EXPECT_TRUE(waitFor([&] { return logCapturedContains(", errno 11"); }, 5000));
    std::size_t n = amp.frameCount();
    EXPECT_TRUE(waitFor([&] { return amp.frameCount() > n + 4; }, 10000));
    EXPECT_EQ(rig.serial.opens.load(), opens) << "a full line keeps its port";

    rig.serial.writeError = EIO;
    rig.serial.partWritten = false;
    rig.serial.writeFaults = 1;
    EXPECT_TRUE(waitFor([&] { return logCapturedContains("Linear: port /dev/ttyAMA0 lost (write failed); reopening"); },
                        5000));
    EXPECT_TRUE(waitFor([&] { return rig.serial.opens.load() > opens; }, 5000));
    n = amp.frameCount();
    EXPECT_TRUE(waitFor([&] { return amp.frameCount() > n + 4; }, 10000));
    EXPECT_GE(w->amp.linFD.load(), 0);
    w->core.running = 0;
    link.join();
    amp.stop();
}

// The data link: error 25, the reason in the log, the thread ends and the link is
// switched off (nothing reads the port); switched on again it opens the port.
TEST(SerialSeam, DataLinkOpenFailureSwitchesTheLinkOff)
{
    for (const OpenFault& f : kOpenFaults) {
        SCOPED_TRACE(f.legend);
        SerialRig rig;
        Works* w = rig.w;
        SimStation station;
        SimDataLinkConfig cfg;
        cfg.station = &station;
        cfg.linkPath = rig.world.file("/dev/ZANTSER");
        SimDataLink peer(cfg);
        ASSERT_TRUE(peer.start());
        w->core.setup.SerPort.set("/dev/ZANTSER");
        w->core.setup.dataLinkOn = '1';
        rig.serial.openStep = f.step;
        rig.serial.openError = f.error;
        rig.serial.openFaults = 1;
        ASSERT_GE(StartTableThread(w, ThreadId::DataLink), 0);
        EXPECT_TRUE(JoinThread(w->radio.thrSer));
        EXPECT_EQ(ExistError(w, ErrorCode::DataPortOpen), 1);
        EXPECT_EQ(w->core.setup.dataLinkOn.load(), '0');
        EXPECT_LT(w->radio.serFD.load(), 0);
        EXPECT_TRUE(logCapturedContains(logLine("Unable to open device", "/dev/ZANTSER", f.error)));

        w->core.setup.dataLinkOn = '1';
        ASSERT_GE(StartTableThread(w, ThreadId::DataLink), 0);
        EXPECT_TRUE(waitFor([&] { return w->radio.serFD.load() >= 0; }, 5000));
        EXPECT_TRUE(logCapturedContains("OK works->serFD="));
        w->core.setup.dataLinkOn = '0';
        EXPECT_TRUE(JoinThread(w->radio.thrSer));
        peer.stop();
    }
}

// The server's writes on the data link: a refused or half-done write is reported as
// failed with its error, and the next write goes through on the same port.
TEST(SerialSeam, DataLinkWriterReportsFailedWrites)
{
    SerialRig rig;
    Works* w = rig.w;
    SimStation station;
    SimDataLinkConfig cfg;
    cfg.station = &station;
    cfg.linkPath = rig.world.file("/dev/ZANTSER");
    SimDataLink peer(cfg);
    ASSERT_TRUE(peer.start());
    w->core.setup.SerPort.set("/dev/ZANTSER");
    w->core.setup.dataLinkOn = '1';
    ASSERT_GE(StartTableThread(w, ThreadId::DataLink), 0);
    ASSERT_TRUE(waitFor([&] { return w->radio.serFD.load() >= 0; }, 5000));
    struct {
        int error;
        bool part;
    } rows[] = {{EIO, false}, {EAGAIN, true}};
    for (const auto& r : rows) {
        rig.serial.writeError = r.error;
        rig.serial.partWritten = r.part;
        rig.serial.writeFaults = 1;
        EXPECT_FALSE(writeSerialPort(w, "FA1;", 4));
        EXPECT_TRUE(logCapturedContains("data link: write of 4 bytes failed, error " + std::to_string(r.error)));
        EXPECT_TRUE(writeSerialPort(w, "FA1;", 4));
    }
    w->core.setup.dataLinkOn = '0';
    EXPECT_TRUE(JoinThread(w->radio.thrSer));
    peer.stop();
}

// The FT-817 link: the fault is shown (kind 2) with the failed step and logged with
// its reason; the thread ends without a port.
TEST(SerialSeam, Ft817OpenFailureIsShown)
{
    for (const OpenFault& f : kOpenFaults) {
        SCOPED_TRACE(f.legend);
        SerialRig rig;
        Works* w = rig.w;
        w->core.setup.CatSerialPort.set("/dev/ZANT817");
        w->core.setup.ft817LinkOn = '1';
        rig.serial.openStep = f.step;
        rig.serial.openError = f.error;
        rig.serial.openFaults = 1;
        ASSERT_GE(StartTableThread(w, ThreadId::Ft817Link), 0);
        EXPECT_TRUE(JoinThread(w->radio.thrCatSer));
        EXPECT_EQ(w->core.portErrorKind.load(), 2);
        EXPECT_EQ(w->core.portErrorText.get(), std::string("CAT: ") + f.what + " /dev/ZANT817");
        EXPECT_TRUE(logCapturedContains(logLine(f.what, "/dev/ZANT817", f.error)));
        EXPECT_EQ(w->radio.catSerFD.load(), 0) << "no port held";
    }
}

// The sound library's streams, except for the failures asked for: the next
// configuration fails, or a read returns the given error after some good ones.
class FaultyPcm : public PcmAlsa {
public:
    std::atomic<bool> configureFails{false};
    std::atomic<int> readFault{0};  // the error a read returns, once, after kGoodReads reads
    static constexpr int kGoodReads = 20;

    std::unique_ptr<PcmStream> open(const std::string& name, PcmDirection direction, int& err) override
    {
        std::unique_ptr<PcmStream> real = PcmAlsa::open(name, direction, err);
        if (!real) return real;
        return std::unique_ptr<PcmStream>(new Stream(*this, std::move(real)));
    }

private:
    class Stream : public PcmStream {
    public:
        Stream(FaultyPcm& owner, std::unique_ptr<PcmStream> real) : o_(owner), r_(std::move(real)) {}
        bool configure(const PcmConfig& c, unsigned& rate, std::string& why) override
        {
            if (o_.configureFails.load()) {
                why = "cannot set the sample format of the test stream (Invalid argument)";
                return false;
            }
            return r_->configure(c, rate, why);
        }
        int prepare() override { return r_->prepare(); }
        int start() override { return r_->start(); }
        State state() override { return r_->state(); }
        int setBlocking(bool b) override { return r_->setBlocking(b); }
        int wait(int ms) override { return r_->wait(ms); }
        int waitWritable(int ms) override { return r_->waitWritable(ms); }
        long read(int16_t* f, int n) override
        {
            if (++reads_ > kGoodReads && o_.readFault.load() != 0) return -o_.readFault.exchange(0);
            return r_->read(f, n);
        }
        long write(const int16_t* f, int n) override { return r_->write(f, n); }
        long avail() override { return r_->avail(); }
        long bufferFrames() override { return r_->bufferFrames(); }
        int recover(int err) override { return r_->recover(err); }
        int drop() override { return r_->drop(); }
        int drain() override { return r_->drain(); }

    private:
        FaultyPcm& o_;
        std::unique_ptr<PcmStream> r_;
        int reads_ = 0;
    };
};

struct AudioRig {
    World world;
    Works* w = world.w;
    FaultyPcm pcm;
    AudioRig()
    {
        SimCodecConfig codec;
        codec.playbackWav = world.dir + "/played.wav";
        snd_config_update_free_global();
        UseSimCodecConfig(WriteSimCodecConfig(world.dir, codec));
        world.sandbox->platform().pcm = &pcm;
        w->core.running = 1;
        w->core.errorsMasked = 0;
        logCaptureStart();
    }
    ~AudioRig()
    {
        w->core.running = 0;
        JoinThread(w->audio.thrLeggi);
        JoinThread(w->audio.thrScrivi);
        logCaptureStop();
    }
};

// The capture side: an overrun is recovered in place and frames go on; a read error
// and a refused configuration end the capture with error and remote fault, the
// stream released.
TEST(PcmSeam, CaptureRecoversOverrunsAndEndsOnFailures)
{
    {
        AudioRig rig;
        Works* w = rig.w;
        rig.pcm.readFault = EPIPE;
        w->core.setup.EnableRead = '1';
        ASSERT_GE(StartTableThread(w, ThreadId::Capture), 0);
        EXPECT_TRUE(waitFor([&] { return w->audio.captureRecoveries.load() == 1; }, 10000));
        EXPECT_TRUE(logCapturedContains("capture overrun recovered (Broken pipe)"));
        long frames = w->audio.captureFrames.load();
        EXPECT_TRUE(waitFor([&] { return w->audio.captureFrames.load() > frames + 10; }, 10000));
        EXPECT_EQ(ExistError(w, ErrorCode::AudioRead), 0);

        rig.pcm.readFault = EIO;  // taken by the very next read
        EXPECT_TRUE(waitFor([&] { return w->audio.leggiAlive.load() == 0; }, 10000));
        EXPECT_TRUE(logCapturedContains("error reading pcm handler (Input/output error)"));
        EXPECT_EQ(ExistError(w, ErrorCode::AudioRead), 1);
        EXPECT_EQ(w->core.setup.EnableRead.load(), '0');
        EXPECT_EQ(w->remote.remoteFault.load(), 1);
        EXPECT_EQ(w->audio.captureHandle.load(), nullptr);
    }
    {
        AudioRig rig;
        Works* w = rig.w;
        rig.pcm.configureFails = true;
        w->core.setup.EnableRead = '1';
        ASSERT_GE(StartTableThread(w, ThreadId::Capture), 0);
        EXPECT_TRUE(waitFor([&] { return w->audio.leggiAlive.load() == 0; }, 10000));
        EXPECT_TRUE(logCapturedContains("cannot set the sample format of the test stream (Invalid argument)"));
        EXPECT_EQ(ExistError(w, ErrorCode::AudioRead), 1);
        EXPECT_EQ(w->core.setup.EnableRead.load(), '0');
        EXPECT_EQ(w->audio.captureHandle.load(), nullptr);
    }
}

// The playback side: a refused configuration ends playback with its error and the
// remote fault; the stream is released and never marked ready.
TEST(PcmSeam, PlaybackConfigurationFailureEndsPlayback)
{
    AudioRig rig;
    Works* w = rig.w;
    rig.pcm.configureFails = true;
    w->core.setup.EnableWrite = '1';
    ASSERT_GE(StartTableThread(w, ThreadId::Playback), 0);
    EXPECT_TRUE(waitFor([&] { return w->audio.scriviAlive.load() == 0; }, 15000));
    EXPECT_TRUE(logCapturedContains("th_scrivi cannot set the sample format of the test stream (Invalid argument)"));
    EXPECT_TRUE(logCapturedContains("th_scrivi ERR"));
    EXPECT_EQ(ExistError(w, ErrorCode::AudioWrite), 1);
    EXPECT_EQ(w->core.setup.EnableWrite.load(), '0');
    EXPECT_EQ(w->remote.remoteFault.load(), 1);
    EXPECT_EQ(w->audio.playReady.load(), 0);
    EXPECT_EQ(w->audio.playHandle.load(), nullptr);
}

}  // namespace
