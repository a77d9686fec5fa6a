// The entry point: the driver framed by the front end's lifecycle hooks.
#include "gui/gui.h"
#include "main/main.h"

int main(int argc, char **argv)
{
    int status = 0; // no run: nothing failed
    if (gui_initialize()) {
        status = main_function(argc, argv);
        gui_waitforuseraction();
    }
    gui_uninitialize();
    return status;
}
