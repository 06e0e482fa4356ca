// The numbers of the amplifier link: the commands (the number every thread queues,
// with the frame each one sends), the link's own steps, and the type of the link's
// next step, which is either. No other file gives these numbers.
#pragma once
#include <cstdint>
#include <optional>

// An amplifier command. The value is the command's number; the frame is formatted
// from works when the command's turn comes (LinearCommands.cpp).
enum class AmpCmd : int32_t {
    ReadVersion = 0,           // "VSM;"
    SelectAntenna = 7,         // "SA%d;" selAntenna + 1
    ReadFrequency = 8,         // "FM;" asks for the measured frequency
    SetFrequency = 9,          // "FA%011lu;" freqHz
    ReadTuneWord = 10,         // "MT;" (the reply's word is not used)
    TuneWord = 11,             // "MT1%08X;" tuneVal
    FreqSensor = 12,           // "FS%01d%04d;" FreqSensIn, FreqPeriodTime / 10
    ClearProtections = 13,     // "CPFFFF;"
    Attenuator = 14,           // "AT00;".."AT11;" Attenuator
    TuneAttenuator = 15,       // "AT00;".."AT11;" AttenuatorTune
    FullAttenuator = 16,       // "AT11;" both cells
    ProtectionOff = 17,        // "MP0;"
    ProtectionOn = 18,         // "MP1;"
    LeaveBypass = 19,          // "AB0;" amplifier in line
    EnterBypass = 20,          // "AB1;" amplifier bypassed
    SelectInput = 21,          // "AN%d;" antennaIn
    Thresholds = 22,           // "TS%04d%04d%04d%04d;" tsPar
    Fan = 23,                  // "FN1%03d;" / "FN2%03d;" fanValue, by FANmode
    ProtectionLimits = 24,     // "PS%04d%04d%04d%04d;" PSpar1..4
    RecallTune = 27,           // "MT1%08X;" the stored tune of the frequency and antenna
    FilterRelays = 28,         // "SF30000%02x;" filterRelayCode
    FirmwareUpdate = 30,       // "MR1;" then the link parks
    ArmRestartDetect = 32,     // "MR0;" the MR0 reply arms the restart detection
    GenericMode = 33,          // "GM%04d%04d;" GMpar1, GMpar2
    ReadGeneralSettings = 34,  // "GS;"
    WriteGeneralSettings = 35, // "GS%s;" generalSettings with the work-mode bit
    ReadEeprom0 = 36,          // "ER0000;"
    ReadEeprom1 = 37,          // "ER0001;"
    ReadEeprom2 = 38,          // "ER0002;"
    TunerBypass = 39,          // "MT1%08X;" tuneVal with the bypass bit, L and C kept
    DefaultTune = 40,          // "MT100800000;" no stored tune: mode 1, relays off
    CpuFan = 41,               // "FN1%03d;" fanCpuValue
    CalMultiplier = 42,        // "CM%01.09f;" calMultiplier
    ReadEeprom3 = 43,          // "ER0003;"
    TunerBypassCleared = 44,   // "MT100010000;" bypass, relays off
};

// The letters and the character count (after the CRC digits) of each command's frame.
struct CmdShape {
    AmpCmd cmd;
    char letters[3];
    int chars;
};

inline constexpr CmdShape kCmdShapes[] = {
    {AmpCmd::ReadVersion, "VS", 4},
    {AmpCmd::SelectAntenna, "SA", 4},
    {AmpCmd::ReadFrequency, "FM", 3},
    {AmpCmd::SetFrequency, "FA", 14},
    {AmpCmd::ReadTuneWord, "MT", 3},
    {AmpCmd::TuneWord, "MT", 12},
    {AmpCmd::FreqSensor, "FS", 8},
    {AmpCmd::ClearProtections, "CP", 7},
    {AmpCmd::Attenuator, "AT", 5},
    {AmpCmd::TuneAttenuator, "AT", 5},
    {AmpCmd::FullAttenuator, "AT", 5},
    {AmpCmd::ProtectionOff, "MP", 4},
    {AmpCmd::ProtectionOn, "MP", 4},
    {AmpCmd::LeaveBypass, "AB", 4},
    {AmpCmd::EnterBypass, "AB", 4},
    {AmpCmd::SelectInput, "AN", 4},
    {AmpCmd::Thresholds, "TS", 19},
    {AmpCmd::Fan, "FN", 7},
    {AmpCmd::ProtectionLimits, "PS", 19},
    {AmpCmd::RecallTune, "MT", 12},
    {AmpCmd::FilterRelays, "SF", 10},
    {AmpCmd::FirmwareUpdate, "MR", 4},
    {AmpCmd::ArmRestartDetect, "MR", 4},
    {AmpCmd::GenericMode, "GM", 11},
    {AmpCmd::ReadGeneralSettings, "GS", 3},
    {AmpCmd::WriteGeneralSettings, "GS", 13},
    {AmpCmd::ReadEeprom0, "ER", 7},
    {AmpCmd::ReadEeprom1, "ER", 7},
    {AmpCmd::ReadEeprom2, "ER", 7},
    {AmpCmd::TunerBypass, "MT", 12},
    {AmpCmd::DefaultTune, "MT", 12},
    {AmpCmd::CpuFan, "FN", 7},
    {AmpCmd::CalMultiplier, "CM", 14},
    {AmpCmd::ReadEeprom3, "ER", 7},
    {AmpCmd::TunerBypassCleared, "MT", 12},
};

// The shape of a command, or nullptr for a number that names no command.
constexpr const CmdShape* CmdShapeOf(AmpCmd cmd)
{
    for (const CmdShape& s : kCmdShapes)
        if (s.cmd == cmd) return &s;
    return nullptr;
}

// The link's own steps. Their numbers are ones no command uses, so a step and a
// command share the one word of linearProcessStatus.
enum class LinkStep : int32_t {
    SendStatus = 1,  // send the status poll "ST;"
    Receive = 2,
    Decode = 3,
    Idle = 25,       // nothing to do
    Parked = 31,     // after FirmwareUpdate, until the process ends
};

// What the link does next: one of its own steps, or a command to send. One word, so
// it fits an atomic and a retransmission can restore it from lastCmdState.
class LinkNext {
public:
    constexpr LinkNext(LinkStep s) : n_(static_cast<int32_t>(s)) {}
    constexpr LinkNext(AmpCmd c) : n_(static_cast<int32_t>(c)) {}
    // From a stored number (lastCmdState).
    static constexpr LinkNext fromNumber(int32_t n) { return LinkNext(n); }

    // The link step, or nothing when the value is a command to send.
    constexpr std::optional<LinkStep> step() const
    {
        switch (static_cast<LinkStep>(n_)) {
        case LinkStep::SendStatus:
        case LinkStep::Receive:
        case LinkStep::Decode:
        case LinkStep::Idle:
        case LinkStep::Parked: return static_cast<LinkStep>(n_);
        }
        return std::nullopt;
    }
    // The command to send; meaningful when step() is empty.
    constexpr AmpCmd cmd() const { return static_cast<AmpCmd>(n_); }
    // The number, for storage and log lines.
    constexpr int32_t number() const { return n_; }

    friend constexpr bool operator==(LinkNext, LinkNext) = default;

private:
    constexpr explicit LinkNext(int32_t n) : n_(n) {}
    int32_t n_;
};

constexpr int32_t CmdNumber(AmpCmd c) { return static_cast<int32_t>(c); }

// No command may take a link step's number: both share linearProcessStatus.
static_assert([] {
    for (LinkStep s : {LinkStep::SendStatus, LinkStep::Receive, LinkStep::Decode, LinkStep::Idle, LinkStep::Parked})
        if (CmdShapeOf(static_cast<AmpCmd>(s))) return false;
    return true;
}());
