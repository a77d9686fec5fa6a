// placeholder
#include "net/net.h"
volatile sig_atomic_t abortflag = 0;
void gui_abort(void) { abortflag = 1; }
