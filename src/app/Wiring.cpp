// The upward callbacks of the subsystems, wired to the front panel, the tuner and the
// server (see core/Hooks.h).
#include "app/Wiring.h"

#include "app/Service.h"
#include "app/ThreadTable.h"
#include "core/Works.h"
#include "remote/Frames.h"
#include "remote/RemoteControl.h"
#include "tuner/AutoAntenna.h"
#include "tuner/AutoTune.h"
#include "tuner/TuneMem.h"
#include "tuner/TuneWord.h"
#include "tuner/TunerControl.h"
#include "ui/FrontPanel.h"
#include "ui/GPIO.h"
#include "ui/Probes.h"
#include "ui/TableEdit.h"

void WireSubsystems(Works* w)
{
    // Every thread is started and joined by app, from its table.
    w->core.threadHooks.request = ServeThreadRequest;

    LinkHooks& link = w->amp.linkHooks;
    link.attLabel = SetAttenuatorLabel;
    link.serialError = GestErroreSerial;
    link.searchStep = TuneTask;
    link.searchEndDue = TuneEndIfDue;
    link.thresholdRow = SendThresholdRowAfresh;
    link.recallTune = LoadTuneFromMEM;
    link.tunerWordFramed = TunerWordFramed;
    link.tunerCommandSent = TunerCommandSent;
    link.updateSent = ShowMainScreen;

    TunerHooks& tuner = w->tuner.tunerHooks;
    tuner.manualLabel = ImpostaLblManuale;
    tuner.modeLabel = ManualModeLabel;
    tuner.bypassLabel = LabelByPassNova;
    tuner.autoAntennaLabel = LabelAutoAntenna;
    tuner.tunerAttLabel = SetAttenuatorLabel;

    TablesHooks& tables = w->tables.tablesHooks;
    tables.loadTuneMemory = LoadTuneMemory;
    tables.applyInterface = SetModeWorkIDX;
    tables.reapplyBandRow = ReapplyBandRow;
    tables.lanProbe = ReadLANconnection;

    RadioHooks& radio = w->radio.radioHooks;
    radio.remoteFailed = [](Works* works) { SetRemoteFault(works, 1); };
    radio.catFrame = sendWebSockCatFrame;
    radio.serParFrame = sendWebSockSerParFrame;
    radio.spectrumFrame = sendWebSockSerSpectrFrame;

    w->supervisor.supervisorHooks.tickDone = FeedServiceWatchdog;

    RemoteHooks& remote = w->remote.remoteHooks;
    remote.changeBank = ChangeBanco;
    // The reboot is posted and not waited for: the server's thread must go on reading.
    remote.panelPost = [](Works* works, uint8_t code, const char* who) { PostPanelCmd(works, code, who, false); };
}
