// The front-panel thread's side that other threads use: the one-byte command mailbox.
#pragma once

struct Works;

// Hands a one-byte command to the front-panel thread through panelCmd. Skipped when
// the front-panel thread is not running; each wait gives up after about 2 s.
void CmandoTinyconAttesaStato(Works* works, unsigned char code);
