// The entry point: the driver framed by the front end's lifecycle hooks.
// The driver also runs the references of every redirection document.
#include <csignal>

#include "gui/gui.h"
#include "main/main.h"
#include "redirect/redirect.h"

int main(int argc, char **argv)
{
    int status = 0; // no run: nothing failed
    redirect_set_runner(main_run);
    // Past a file size limit a write fails with EFBIG, which the transfer
    // reports and survives, instead of ending the program.
    signal(SIGXFSZ, SIG_IGN);
    if (gui_initialize()) {
        status = main_function(argc, argv);
        gui_waitforuseraction();
    }
    gui_uninitialize();
    return status;
}
