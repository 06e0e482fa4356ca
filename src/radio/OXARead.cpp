// The OXARead thread: set-up of the transceiver's USB device, four bulk transfers in
// flight, their completion handler, the spectrum line (window, FFT, levels) and the
// stop action. Callbacks only set flags for the teardown; the thread cancels, drains
// and closes once.
#include "radio/OXARead.h"

#include "core/Errors.h"
#include "core/Log.h"
#include "core/Works.h"
#include "platform/Platform.h"
#include "platform/UsbHost.h"
#include "radio/UsbIds.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kFftMax = 4096;
constexpr double kPi = 3.14159265358979323846;
// Works out as index 39 of v.
constexpr int kLpField = 156 / 4;  // lp in the transceiver parameter record

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One of the four transfers and what its callback needs.
struct TransferCtx {
    int index = 0;
    UsbTransfer* transfer = nullptr;
    std::vector<uint8_t> bytes;
    std::vector<float> out;
    Works* works = nullptr;
    int blockSamples = kUsbBlockSamples;
    // Points at Session::stopping, so setting that one flag reaches the callbacks of all the
    // transfers.
    const bool* stopping = nullptr;  // the teardown has begun: do not resubmit
    // Set after a successful submit and cleared on entry to cb_in. Session::end cancels, waits and
    // frees by this flag.
    bool inFlight = false;
};

// Each text takes the transfer's index as its %d. cb_in asks only for transfers that did not
// complete, so the default covers the remaining failures.
const char* statusLine(UsbTransferStatus s)
{
    switch (s) {
    case UsbTransferStatus::TimedOut: return "CB result: Timedout %d\n";
    case UsbTransferStatus::Cancelled: return "CB result: Cancelled %d\n";
    case UsbTransferStatus::Stall: return "CB result: Stalled %d\n";
    case UsbTransferStatus::NoDevice: return "CB result: Nodevice %d\n";
    case UsbTransferStatus::Overflow: return "CB result: Overflowed %d\n";
    default: return "CB result: Error %d\n";
    }
}

bool lpOn(Works* w)
{
    return w->radio.radioParams.read().v[kLpField] > 0;
}

// A vendor request, device to host; the reply's length or a negative code.
int vendorIn(UsbDevice& d, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t len)
{
    return d.controlTransfer(0xC0, request, value, index, data, len, kUsbControlTimeoutMs);
}

// Copies the four reply bytes straight into a float, in the byte order of the host. Success is
// exactly 4; a short reply, say 2 bytes, returns 2 with out at 0, and the caller must treat that
// as a failure too.
int readOffset(UsbDevice& d, uint16_t value, float& out)
{
    uint8_t b[4] = {};
    int r = vendorIn(d, 0xA2, value, 0x151, b, 4);
    if (r != 4) {
        out = 0;
        return r;
    }
    std::memcpy(&out, b, 4);
    return 4;
}

// Everything the thread opened, torn down in one place.
struct Session {
    Works* w = nullptr;
    std::unique_ptr<UsbHost> host;
    bool claimed = false;
    bool stopping = false;
    std::vector<TransferCtx> ctx;

    // Also runs after a setUp that stopped halfway: dev_handle, claimed and each inFlight tell how
    // far it came, and only those steps are undone. The stopping flag must rise before the
    // cancels, or cb_in would submit the transfers again during the drain.
    void end()
    {
        RadioState& r = w->radio;
        stopping = true;
        if (r.dev_handle) {
            for (TransferCtx& c : ctx)
                if (c.inFlight) r.dev_handle->cancelTransfer(c.transfer);
            // Drain: every cancelled transfer completes once more through cb_in.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * kUsbControlTimeoutMs);
            // Callbacks run inside handleEvents, so the loop has to keep calling it for the
            // inFlight flags to fall. The deadline keeps a silent device from holding the thread.
            auto busy = [this] {
                return std::any_of(ctx.begin(), ctx.end(), [](const TransferCtx& c) { return c.inFlight; });
            };
            while (busy() && std::chrono::steady_clock::now() < until) host->handleEvents(10);
            bool leak = busy();
            if (leak) logError("USB transfers still in flight at close\n");
            // libusb does not allow an active transfer to be freed, so one still in flight is
            // passed over.
            for (TransferCtx& c : ctx)
                if (c.transfer && !c.inFlight) r.dev_handle->freeTransfer(c.transfer);
            if (claimed) r.dev_handle->releaseInterface(0);
            // A transfer the device never gave back keeps its buffers and the device.
            if (leak) {
                ctx.clear();
                (void)r.dev_handle.release();
                (void)host.release();
            }
        }
        ctx.clear();
        ExitOxaread(w);
        // Comes after ExitOxaread has closed the device, because libusb wants its handles closed
        // before the context goes. host is null when the platform offers no USB.
        if (host) host->exit();
    }
};

// Brings the device from discovery to running transfers. Each step records what it acquired in the
// session or RadioState before the next begins, so a false return at any point leaves Session::end
// enough to clean up.
bool setUp(Session& s)
{
    Works* w = s.w;
    RadioState& r = w->radio;
    if (!w->platform->usb) {
        logInfo("Init Error %d\n", usbCode(UsbError::NotSupported));
        return false;
    }
    s.host = w->platform->usb();
    int rc = s.host->init(3);
    if (rc < 0) {
        logInfo("Init Error %d\n", rc);
        return false;
    }
    int n = s.host->deviceCount();
    if (n < 0) {
        logInfo("Get Device Error\n");
        return false;
    }
    int found = -1;
    UsbDeviceDescriptor desc;
    for (int i = 0; i < n; ++i) {
        rc = s.host->deviceDescriptor(i, desc);
        if (rc < 0) {
            logInfo("Get Device Descriptor %d %d\n", rc, i);
            return false;
        }
        logInfo("%d vid %04x pid %04x %d\n", i, desc.idVendor, desc.idProduct, rc);
        if (desc.idVendor == kZrvVendorId) {
            found = i;
            // Leaving the loop here keeps desc on the chosen device; its product id is checked
            // further down.
            break;
        }
    }
    if (found < 0) {
        logInfo("Cannot find ZRV Device\n");
        return false;
    }
    r.dev_handle = s.host->open(found, &rc);
    if (!r.dev_handle) {
        logInfo("Cannot open ZRV Device\n");
        return false;
    }
    logInfo("ZRV Device Opened\n");
    // ExitOxaread closes the device only when this is set, so it must follow a successful open at
    // once.
    r.status_usb_open = 1;
    UsbDevice& d = *r.dev_handle;
    // An interface bound to a kernel driver cannot be claimed. The result of the detach is only
    // logged, as the claim below decides whether set-up goes on.
    if (d.kernelDriverActive(0) == 1) {
        logInfo("Kernel Driver Active\n");
        if (d.detachKernelDriver(0) == 0) logInfo("Kernel Driver Detached\n");
    }
    if (d.claimInterface(0) < 0) {
        logInfo("Cannot claim Interface\n");
        return false;
    }
    s.claimed = true;
    logInfo("Interface claimed\n");

    // The two version reads only inform the log, and a failure there does not end set-up. The
    // serial number below must arrive whole, all 32 bytes.
    uint8_t v[32] = {};
    if (vendorIn(d, 0xFF, 0, 0, v, 2) == 2)
        logInfo("USB Driver Version: %d.%d\n", v[0], v[1]);
    else
        logInfo("USB Driver Version read failed\n");
    if (vendorIn(d, 0xA2, 0x404C, 0x151, v, 2) == 2)
        logInfo("HW Version: %d.%d\n", v[0], v[1]);
    else
        logInfo("HW Version read failed\n");
    // One byte more than the reply, for the terminator that %s needs.
    char serial[33] = {};
    rc = vendorIn(d, 0xA2, 0x4000, 0x151, reinterpret_cast<uint8_t*>(serial), 32);
    if (rc < 32) {
        logInfo("Serial read failed (%d)\n", rc);
        return false;
    }
    serial[32] = 0;
    if (desc.idProduct == kOxaProductId) {
        logInfo("ZRV OXA ");
    } else if (desc.idProduct == kM2ProductId) {
        logError("ZRV M2 ");
        return false;
    } else if (desc.idProduct == kM1ProductId) {
        logError("ZRV M1 ");
        return false;
    }
    logInfo("Serial: %-s\n", serial);
    logInfo("Device caught\n");

    // One row per calibration value: the request's value field, the RadioState field that receives
    // it, and the log formats for success and failure. cb_in reads globalOffset and lpOffset for
    // each block it scales, so they must be stored before the first transfer is submitted.
    struct Off {
        uint16_t value;
        At<float>* dst;
        const char* ok;
        const char* bad;
    } offs[] = {{0x4028, &r.globalOffset, "Global Offset: %f\n", "Global Offset failed (%d)\n"},
                {0x402C, &r.lpOffset, "LP Offset: %f\n", "LP Offset failed (%d)\n"},
                {0x4030, &r.attOffset, "ATT Offset: %f\n", "ATT Offset failed (%d)\n"}};
    for (const Off& o : offs) {
        float f = 0;
        rc = readOffset(d, o.value, f);
        if (rc != 4) {
            logInfo(o.bad, rc);
            return false;
        }
        // A device without calibration may hand back garbage: the scale stays finite.
        if (!std::isfinite(f)) {
            logError("USB offset 0x%04x is not a number, 0 used\n", o.value);
            f = 0;
        }
        o.dst->store(f);
        logInfo(o.ok, static_cast<double>(f));
    }

    uint8_t b = 0;
    rc = d.controlTransfer(0xC0, 0xE1, 0, 0xE900, &b, 1, kUsbControlTimeoutMs);
    if (rc == 1)
        logInfo("Stop FIFO\n");
    else
        logInfo("Stop FIFO failed (%d)\n", rc);
    rc = d.controlTransfer(0xC0, 0xE1, 0, 0xE800, &b, 1, kUsbControlTimeoutMs);
    if (rc == 1)
        logInfo("Init FIFO\n");
    else
        logInfo("Init FIFO failed (%d)\n", rc);
    // Cleared so that the comparison below sees this reply and not a byte left from the requests
    // before.
    b = 0;
    rc = d.controlTransfer(0xC0, 0xE1, 1, 0xE900, &b, 1, kUsbControlTimeoutMs);
    if (rc != 1 || b != 0xE9) logInfo("Enable SYN failed (%d %02X)\n", rc, b);
    logInfo("SYN Enabled\n");

    // Sized once, before any address is taken: growing the vector later would move the elements
    // that userData points to.
    s.ctx.resize(kUsbTransfers);
    // All transfers are allocated before the first is submitted, so a failed allocation leaves
    // nothing in flight to cancel.
    for (int i = 0; i < kUsbTransfers; ++i) {
        TransferCtx& c = s.ctx[static_cast<size_t>(i)];
        c.index = i;
        c.works = w;
        c.stopping = &s.stopping;
        c.bytes.assign(kUsbBlockBytes, 0);
        c.out.assign(kUsbBlockSamples, 0.0f);
        c.transfer = d.allocTransfer();
        if (!c.transfer) {
            logInfo("libusb_alloc_transfer failed\n");
            return false;
        }
    }
    logInfo("libusb_alloc_transfer succedeed\n");
    for (int i = 0; i < kUsbTransfers; ++i) {
        TransferCtx& c = s.ctx[static_cast<size_t>(i)];
        UsbTransfer* t = c.transfer;
        t->endpoint = kUsbSpectrumEndpoint;
        t->buffer = c.bytes.data();
        t->length = kUsbBlockBytes;
        t->callback = cb_in;
        t->userData = &c;
        // A device that sends nothing lets each transfer time out after two seconds, and each
        // timeout counts in err_counter. With four in flight the count runs 4, 8, 12, so the
        // stream gives up in the third round, after about six seconds.
        t->timeoutMs = 2000;
        rc = d.submitTransfer(t);
        if (rc < 0) {
            if (i == kUsbTransfers - 1)
                logInfo("libusb_submit_transfer failed (%d), %s:%d\n", rc, "OXARead", __LINE__);
            else
                logInfo("libusb_submit_transfer failed (%d)\n", rc);
            return false;
        }
        // Setting this after the submit is early enough, because the callback runs from
        // handleEvents, which this same thread calls later. If a submit fails, the transfers
        // already marked are cancelled by Session::end.
        c.inFlight = true;
    }
    logInfo("libusb_submit_transfer succedeed\n");
    logInfo("SYN transfer starting\n");
    return true;
}

}  // namespace

// Turns the offsets from decibels into a linear amplitude factor. With globalOffset 1.4 and lp
// off, db is 20 and the factor 10; with lp on and lpOffset 20, db is 40 and the factor 100.
float UsbSampleScale(float globalOffset, float lpOffset, bool lp)
{
    double l = lp ? lpOffset : 0.0f;
    double db = 21.4 - static_cast<double>(globalOffset) + l;
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

// Reads little-endian signed 32-bit samples and divides them by 2^31, so full scale becomes
// ±scale. The bytes 00 00 00 40 make 0x40000000, which is 0.5 * scale. Stops at capacity and
// ignores an incomplete last sample: 10 bytes give 2 samples. Returns the number written, 0 for
// null or empty arguments.
int ConvertUsbBlock(const uint8_t* bytes, int length, float scale, float* out, int capacity)
{
    if (!bytes || !out || length <= 0 || capacity <= 0) return 0;
    int n = std::min(length / 4, capacity);
    float k = scale / 2.0f / 1024.0f / 1024.0f / 1024.0f;
    for (int i = 0; i < n; ++i) {
        const uint8_t* p = bytes + 4 * i;
        uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        out[i] = static_cast<float>(static_cast<int32_t>(u)) * k;
    }
    return n;
}

// Maps a magnitude to whole decibels plus 192, within 0 to 242. 1.0 is 0 dB and gives 192, 0.1 is
// -20 dB and gives 172, and 0 is limited to -192 dB and gives 0. NaN is caught first, since
// converting it to an integer is undefined. m must not be negative.
uint8_t SpectrumLevelByte(double m)
{
    if (std::isnan(m)) return 0;
    double level = 20.0 * std::log10(m);  // -inf for 0: limited below
    level = std::clamp(level, -192.0, 50.0);
    return static_cast<uint8_t>(static_cast<int>(level) + 192);
}

// Sizes the arrays for the longest transform, so a change between 2048 and 4096 points needs no
// new memory. The size of re marks the whole set as present, which is why a failure clears it: the
// next call then tries again instead of using a partial set.
bool FftAllocate(FftState& st)
{
    if (st.re.size() == kFftMax) return true;
    try {
        st.re.assign(kFftMax, 0);
        st.im.assign(kFftMax, 0);
        st.coeff.assign(kFftMax, 0);
        st.co.assign(kFftMax / 2, 0);
        st.si.assign(kFftMax / 2, 0);
        st.fftout.assign(kFftMax, 0);
        st.fftoutdec.assign(kFftMax, 0);
    } catch (...) {  // out of memory
        st.re.clear();
        logError("error allocating fftr buffer");
        return false;
    }
    return true;
}

// Computes the window (four-term Blackman-Harris) and the twiddle factors for n points.
// FftAllocate must have succeeded, and n must be a power of two no greater than kFftMax.
void FftPrepare(FftState& st, int n)
{
    st.coeff[0] = 0;
    for (int i = 1; i < n; ++i) {
        double x = static_cast<double>(i) / (n - 1);
        st.coeff[static_cast<size_t>(i)] = 0.35875 - 0.48829 * std::cos(2 * kPi * x) +
                                           0.14128 * std::cos(4 * kPi * x) - 0.01168 * std::cos(6 * kPi * x);
    }
    // Each factor is the one before turned by -2π/n, so one sine and one cosine serve the whole
    // table. Half a turn is enough, as the butterflies never index beyond n/2 - 1.
    double c = std::cos(2 * kPi / n), s = -std::sin(2 * kPi / n);
    st.co[0] = 1;
    st.si[0] = 0;
    for (int k = 1; k < n / 2; ++k) {
        double pc = st.co[static_cast<size_t>(k - 1)], ps = st.si[static_cast<size_t>(k - 1)];
        st.co[static_cast<size_t>(k)] = pc * c - ps * s;
        st.si[static_cast<size_t>(k)] = pc * s + ps * c;
    }
    st.n = n;
    ++st.recomputes;
}

// In-place radix-2 transform, decimation in frequency. Every stage halves the butterfly span e and
// doubles the groups: for n = 8 the spans are 4, 2, 1 with 1, 2, 4 groups. The tables must have
// been prepared for this same n, because l << s steps through them.
void FftTransform(FftState& st, int n)
{
    double* re = st.re.data();
    double* im = st.im.data();
    const double* co = st.co.data();
    const double* si = st.si.data();
    int stages = 0;
    while ((1 << stages) < n) ++stages;
    for (int s = 0; s < stages; ++s) {
        int e = n >> (s + 1);
        int groups = 1 << s;
        for (int g = 0; g < groups; ++g) {
            double* ar = re + g * 2 * e;
            double* ai = im + g * 2 * e;
            double* br = ar + e;
            double* bi = ai + e;
            for (int l = 0; l < e; ++l) {
                double xr = ar[l] - br[l], xi = ai[l] - bi[l];
                ar[l] += br[l];
                ai[l] += bi[l];
                double wr = co[l << s], wi = si[l << s];
                br[l] = xr * wr - xi * wi;
                bi[l] = xr * wi + xi * wr;
            }
        }
    }
    // The stages leave the results in bit-reversed order. j counts along with i but carries from
    // the top bit downwards; for n = 8, i = 1 meets j = 4 and they swap. The test i < j makes each
    // pair swap once, since a second swap would undo the first.
    for (int i = 0, j = 0; i < n; ++i) {
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
        int bit = n >> 1;
        while (j & bit) {
            j ^= bit;
            bit >>= 1;
        }
        j |= bit;
    }
}

// Makes one spectrum line from interleaved pairs, even samples as the real part and odd ones as
// the imaginary part, hence the need for 2 * n floats. Returns the number of points, or 0 when the
// block is too short or memory runs out.
int fftCalc(const float* samples, int count, Works* w)
{
    FftState& st = w->radio.fft;
    char e1600 = w->core.setup.Enable1600.load();
    int n = e1600 != '0' ? 4096 : 2048;
    if (!samples || count < 2 * n) {
        logError("spectrum block of %d samples is too short for %d points", count, n);
        return 0;
    }
    if (!FftAllocate(st)) {
        // Inside the transfer callback: the thread runs the stop action.
        w->radio.usbStopRequest = 1;
        return 0;
    }
    // The tables are rebuilt only when the setting or the length changes, not for every line.
    if (e1600 != st.lastEnable1600 || st.n != n) FftPrepare(st, n);
    st.lastEnable1600 = e1600;
    for (int j = 0; j < n; ++j) {
        st.re[static_cast<size_t>(j)] = samples[2 * j] * st.coeff[static_cast<size_t>(j)];
        st.im[static_cast<size_t>(j)] = samples[2 * j + 1] * st.coeff[static_cast<size_t>(j)];
    }
    FftTransform(st, n);
    double norm = n / 2.0;
    int half = n / 2;
    for (int j = 0; j < n; ++j) {
        double r = st.re[static_cast<size_t>(j)] / norm, i = st.im[static_cast<size_t>(j)] / norm;
        uint8_t b = SpectrumLevelByte(std::sqrt(r * r + i * i));
        // Swaps the halves so that frequency rises along the line: bin 0 moves to the middle, and
        // the upper half, which holds the negative frequencies, comes first.
        st.fftout[static_cast<size_t>(j < half ? j + half : j - half)] = b;
    }
    int points = n == 2048 ? kSpectrumPoints2048 : kSpectrumPoints4096;
    int first = n == 2048 ? 170 : 341;
    // Keeps every second bin from first onwards, without averaging. At 2048 points the middle bin,
    // 1024, becomes point 427, as (1024 - 170) / 2 = 427.
    for (int i = 0; i < points; ++i) st.fftoutdec[static_cast<size_t>(i)] = st.fftout[static_cast<size_t>(first + 2 * i)];
    ++w->radio.fftLines;
    if (w->remote.clientActive.load() == 1) callHook(w->radio.radioHooks.spectrumFrame, w, st.fftoutdec.data(), points);
    return points;
}

// Before the first line is prepared this gives null and 0 points. Afterwards the pointer leads
// into the working buffer itself, which the next fftCalc overwrites.
const uint8_t* LastSpectrumLine(Works* w, int* points)
{
    const FftState& st = w->radio.fft;
    if (points) *points = st.n == 4096 ? kSpectrumPoints4096 : st.n == 2048 ? kSpectrumPoints2048 : 0;
    return st.fftoutdec.empty() ? nullptr : st.fftoutdec.data();
}

// Runs inside handleEvents for each finished transfer: it uses the data, then submits the same
// transfer again to keep the stream going. Every return before the submit leaves inFlight false,
// so that transfer is at rest and Session::end can free it.
void cb_in(UsbTransfer* t)
{
    auto* c = static_cast<TransferCtx*>(t->userData);
    Works* w = c->works;
    RadioState& r = w->radio;
    c->inFlight = false;
    if (t->status == UsbTransferStatus::Completed) {
        // One good transfer clears the count, so the limit of 10 applies to failures in a row
        // across all the transfers.
        r.err_counter = 0;
        if (w->core.setup.spectrumOn.load() != '0') {
            float scale = UsbSampleScale(r.globalOffset, r.lpOffset, lpOn(w));
            r.recalc = scale;
            int got = ConvertUsbBlock(t->buffer, t->actualLength, scale, c->out.data(), c->blockSamples);
            // A short transfer must not leave the previous block's tail in the line.
            std::fill(c->out.begin() + got, c->out.end(), 0.0f);
            ++r.usbBlocks;
            // Counts blocks down to the next line. With Divide at 3 the counter goes 3, 2, 1 and
            // every third block makes a line; a Divide of 0 or less counts as 1, a line for each
            // block. The countdown also runs on without a client.
            int left = r.divide.load() - 1;
            if (left <= 0) {
                left = std::max(1, w->remote.Divide.load());
                if (w->remote.clientActive.load() == 1) fftCalc(c->out.data(), c->blockSamples, w);
            }
            r.divide = left;
        }
    } else {
        // Cancellations during the teardown are expected and stay out of the log.
        if (!*c->stopping) logInfo(statusLine(t->status), c->index);
        ++r.err_counter;
    }
    if (*c->stopping) return;
    // The transfer is dropped here, and the loop in OXARead ends on the same count.
    if (r.err_counter > 10) {
        logError("libusb_err_counter (%d), %s:%d\n", r.err_counter.load(), "OXARead", __LINE__);
        return;
    }
    if (r.usbStopRequest) return;
    if (!r.dev_handle) return;
    int rc = r.dev_handle->submitTransfer(t);
    if (rc < 0) {
        logInfo("libusb_submit_transfer failed (%d)  %s:%d\n", rc, "OXARead", __LINE__);
        r.usbStopRequest = 1;  // the thread stops the stream and closes the device
        return;
    }
    c->inFlight = true;
}

// Records the stop for the rest of the program on each end of the thread, a requested one
// included. Transfers must be freed before this call, because resetting dev_handle closes the
// device they belong to.
void ExitOxaread(Works* w)
{
    AddErrore(w, ErrorCode::RemoteUsb);
    w->core.setup.EnableFFT = '0';
    w->remote.remoteFault = 1;
    if (w->radio.status_usb_open) {
        w->radio.dev_handle.reset();
        w->radio.status_usb_open = 0;
    }
}

void* OXARead(void* arg)
{
    Works* w = static_cast<Works*>(arg);
    RadioState& r = w->radio;
    logInfo("Operations init zant-comms version 1.0\n");
    errOut("Operations init zant-comms version 1.0\n");
    r.status_usb_open = 0;
    r.err_counter = 0;
    r.usbStopRequest = 0;
    // At 1, the first block already brings the countdown to zero, so a line does not wait for a
    // full Divide.
    r.divide = 1;
    Session s;
    s.w = w;
    if (!setUp(s)) {
        s.end();
        return nullptr;
    }
    int rc = 0;
    while (w->core.setup.EnableFFT.load() == '1' && w->core.running && r.err_counter <= 10 &&
           !r.usbStopRequest) {
        // A timeout of 0 returns at once, and the sleep below sets the pace, so a changed flag is
        // noticed within a few milliseconds. An interrupted call is normal and not reported; other
        // errors are printed and the loop carries on until one of its conditions ends it.
        rc = s.host->handleEvents(0);
        if (rc != 0 && rc != usbCode(UsbError::Interrupted)) std::printf("libusb_handle_events error %d\n", rc);
        sleepMs(1);
    }
    logInfo("libusb_handle events completed (%d)\n", rc);
    logInfo("%s Operations end\n", "OXARead");
    s.end();
    return nullptr;
}

