// Defaults of the shared record; the settings' own come from the settings registry.
#include "core/Setup.h"
#include "core/Works.h"

// Fills an existing record in place and hands the same pointer back. Fixed starting values are
// stored first, then the run-time link flags, and the settings registry's defaults come last.
// Fields not named here keep the initialisers of their declarations.
Works* InitGlobalVar(Works* w)
{
    w->core.running = 1;
    w->core.timerFlag = 1;
    w->core.portErrorKind = 0;
    // 255 stands for "not yet reported" in powerClass, whose real values are the characters '0'
    // and '1'.
    w->amp.regionCode = 255;
    w->amp.powerClass = 255;
    // Descriptor 0 is a valid one, so "no client" has to be -1.
    w->remote.clientFD = -1;
    w->remote.clientActive = 0;
    w->audio.captureChannels = 2;
    w->display.imageX = 0;
    w->display.imageY = 0;
    w->audio.audioFormat = 2;
    w->audio.sampleRate = 48000;
    // 40000 us of sleep per tick gives at most 25 ticks a second.
    w->supervisor.tickUsecs = 40000;
    w->amp.errRecoveryStep = 0;
    w->remote.remoteMode = 0;
    w->ui.screenNum = Screen::Main;
    w->ui.menuSel = 0;
    w->ui.menuItem = 0;
    w->supervisor.spectrumSpan = 160000;
    w->radio.freqHz = 14070000;
    w->supervisor.lastFreqHz = 14070000;
    w->amp.antennaIn = 0;
    w->supervisor.overlayFlags = 0;
    w->amp.fanApplied = -1;
    w->amp.fanCpuSent = 0;
    w->amp.fanCpuValue = 0;
    w->tuner.autoTuneFlags = 0;
    w->tuner.atuBypass = 0;
    w->amp.ampBypass = 1;
    w->tuner.tuneVal = 0;
    // Publishes all four thresholds together, so no reader sees a mixed set. This only stores
    // them; queuing the "TS" frame is the work of SetThresholds.
    w->amp.tsPar.publish(kDefaultThresholds);
    // 255 would mean no command, so the panel exchange starts with this one due.
    w->ui.panelCmdNow = 0xB0;
    w->ui.panelCmd = 0;
    w->ui.tempflag_processextREMLOCOFF = 0;
    w->ui.panelPollIdx = 0;
    w->ui.panelPollWait = 0;
    w->ui.screenSaverOn = 0;
    w->amp.tsRowSent = -1;
    w->core.errorsMasked = 1;
    w->ui.bandRowSel = 0;
    w->ui.bandColSel = -1;
    w->ui.filterRowSel = 0;
    w->radio.ModeWorkIdx = -1;
    w->amp.fwUpdateFlags = 0;
    w->tuner.segmentIndex = -1;
    w->amp.linkErrHold = 0;
    w->ui.uiMsgFlags = 0;
    w->audio.playReady = 0;
    w->remote.remoteFault = 0;
    w->amp.logTempActive = 0;
    w->ui.filterEditArmed = 0;
    w->ui.filterImportState = 0;
    w->amp.calMultiplier = 1.0;
    w->tuner.tuneFine = 0;
    w->ui.uiUpdateState = 0;
    w->ui.turnOffArmed = 0;
    w->ui.swUpdateResult = 0;
    w->tuner.autoAntState = 0;
    w->tuner.autoAntValue = 0;
    w->supervisor.viewTxTimer = -1;
    w->ui.powerOffState = 0;

    w->core.waitOXA = 10;
    w->core.startInitThread = 0;
    w->supervisor.number_ofStep_meter_FWD = 60;
    w->supervisor.number_ofStep_meter_REFL = 60;
    w->supervisor.number_ofStep_meter_SWR = 60;
    w->supervisor.number_ofStep_meter_PW = 60;
    // -1 marks that no ViewType is saved; 0 would look like a saved one.
    w->supervisor.viewSaved = -1;

    // The run-time states kept beside the settings start on, as the first start has them.
    w->core.setup.dataLinkOn = '1';
    // The character matters: flagOn compares with '1', so a numeric 1 would read as off.
    w->core.setup.ft817LinkOn = '1';
    w->core.setup.spectrumOn = '1';
    // Runs last, so a registry default replaces a value stored above for the same field.
    applySettingDefaults(w);
    return w;
}
