// The process-wide settings (session.h).
#include <cstring>

#include "session/session.h"

// Gives the run's shared settings their storage and start values; a setting added here also needs
// its line in reset_settings, or a reset leaves its old value.
int createrawfile;
int dumpheaders;
int batchmode;
int64_t splitms;
int64_t streamcap;
int verbose;
const char *username;
const char *password;
const char *proxy;
int proxy_set;
typed_credentials typed;
int idlelimit = IDLE_LIMIT_DEFAULT;
int reconnects;
const char *linetag;

void reset_settings(void)
{
    createrawfile = dumpheaders = batchmode = verbose = 0;
    splitms = 0;
    streamcap = 0;
    // Only the pointers are cleared; the strings they name are not freed here.
    username = password = proxy = nullptr;
    proxy_set = 0;
    // Must stay equal to the initializer above, the one start value that is not zero.
    idlelimit = IDLE_LIMIT_DEFAULT;
    reconnects = 0;
    linetag = nullptr;
    memset(&typed, 0, sizeof typed);
}
