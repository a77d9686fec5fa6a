// gui.h: the hook set through which the core reports and asks. The core
// calls these functions and defines none of them; a front end implements
// all of them and is linked beside the core (the console is the library
// mqconsole; the unit tests link a recording front end instead). The console
// implementation (console.cpp; the status line's text in status.cpp)
// prints progress and information (gui_setstatus,
// gui_logtext, gui_progresstext, gui_showtext, the outcome of a stored
// recording) to standard output and errors and warnings (gui_seterror,
// gui_criticalerror, the outcome of one that was not stored) to standard
// error, each error after every message said before it, so that one
// terminal or one log of both (2>&1) has them in order; with -o -
// (gui_messages_to_stderr) every message goes to standard error. It adds
// nothing but the tag of gui_settag before every line that is not empty,
// and answers every question with a fixed value so that the
// program runs unattended, but for credentials, which it asks for once when
// standard input and output are a terminal (not in batch mode). Message
// texts carry their own line ends.
//
// A front end may hold messages back and write them out in blocks. The core
// has them written out (gui_flush_messages) before every call that may wait
// for the network: resolving a host, connecting, sending, and a receive
// that would have to wait (tried without waiting first while
// gui_messages_pending says that messages are held). It does so too at the
// end of every transfer and right after the notice of a signal. So a log
// follows the transfer as it happens whenever the program waits for data.
// The console holds up to 64 KiB from gui_initialize on, and writes them
// out also when that is full, before it answers a question, and at
// gui_uninitialize; a write that Ctrl-C interrupts is made again for the
// rest, so no message is lost to it.
//
// Message hooks take a printf format and return the number of characters
// written; no caller uses the result. Kinds: gui_setstatus for progress,
// gui_seterror for a failed step, gui_criticalerror for a failure that ends
// a reference, gui_logtext for detail, gui_showtext for the usage text,
// gui_progresstext for the progress line of one chunk (gui_progressline
// takes the same line as a text of known length), which a front end
// that shows progress in its own way may leave out (unless
// gui_setverbose(GUI_VERBOSE) asked for every chunk's line), and which
// gui_setverbose(GUI_QUIET) asks to leave out with every other show of
// progress and information (gui_setstatus, gui_logtext): errors, warnings,
// the usage text and the outcome of each recording stay. gui_outcome is
// the one line that ends a recording (its file and how it ended), for a
// front end that says nothing else of it (the console with -q); stored
// says whether it was stored completely.
//
// On a terminal the console does that: instead of the chunk lines it keeps
// one status line, redrawn in place at most ten times a second from the
// transfer hooks, below every other message; it is ended with a line end
// when the transfer is finished. Anywhere else (a file, a pipe) it prints
// every message, chunk lines included, and nothing more. Quiet, it prints
// neither chunk lines nor a status line, anywhere, nor progress and
// information.
//
// State: gui_translate_errorcode formats into one static 128-byte buffer that
// each call overwrites. The console also keeps, process-wide, whether
// standard output is a terminal, the level of gui_setverbose, the status
// line of the transfer in hand, and the messages held, in one 64 KiB block
// (from gui_initialize on, when standard output is no terminal).
#ifndef MQ_GUI_H
#define MQ_GUI_H

#include <cstddef>
#include <cstdint>

#define MQ_PRINTF(f, a) __attribute__((format(printf, f, a)))

// Lifecycle.
int gui_initialize(void);            // nonzero: run the driver
void gui_waitforuseraction(void);
void gui_uninitialize(void);
void gui_not_idle(int busy);         // 1 when a run starts, 0 when it ends
void gui_setbatchmode(int batchmode);
// How much progress is shown: GUI_QUIET with -q (none), GUI_VERBOSE with
// -v (every chunk's line), else GUI_NORMAL.
enum { GUI_QUIET = -1, GUI_NORMAL = 0, GUI_VERBOSE = 1 };
void gui_setverbose(int level);
int gui_startedfromdesktop(void);    // nonzero: no console
// The recording takes standard output (-o -): from now on the messages,
// those held included, go to standard error, and the console's terminal
// is standard error's (its status line goes there when it is one). Called
// once, before the first transfer.
void gui_messages_to_stderr(void);

// Messages.
int gui_showtext(const char *fmt, ...) MQ_PRINTF(1, 2);
int gui_setstatus(const char *fmt, ...) MQ_PRINTF(1, 2);
int gui_seterror(const char *fmt, ...) MQ_PRINTF(1, 2);
int gui_criticalerror(const char *fmt, ...) MQ_PRINTF(1, 2);
int gui_logtext(const char *fmt, ...) MQ_PRINTF(1, 2);
int gui_progresstext(const char *fmt, ...) MQ_PRINTF(1, 2);
// The progress line of one chunk as a text of len bytes (a 0 byte after
// them): what gui_progresstext("%s", line) prints, without a format to
// read or a length to count, since it comes for every packet.
int gui_progressline(const char *line, size_t len);
int gui_outcome(int stored, const char *fmt, ...) MQ_PRINTF(2, 3);

// A short tag that the front end puts before every line it writes from
// now on (-l), for logs that several recordings share; "" or nullptr for
// none. The text is copied.
void gui_settag(const char *tag);

// Messages held back: nonzero while the front end holds some; and the
// call that writes them out.
int gui_messages_pending(void);
void gui_flush_messages(void);

// The text of a socket error number, the number and then the system's
// words for it ("111 (Connection refused)"); valid until the next call.
const char *gui_translate_errorcode(int err);

// Transfers. gui_start_transmission may rewrite the file name in place
// (at most cap - 1 characters); a zero result declines a stored transfer.
// Before a stored transfer it is offered the name the core would open,
// with the length of an on-demand stream (0: live) and the time limit (0:
// none); gui_progressinfo follows every stored chunk with the bytes stored
// (including those of a resumed file), the chunk's time (ms) and the
// progress in hundredths of a percent; gui_finished_transmission ends it.
int gui_start_transmission(const char *reference, char *filename, int cap,
                           uint32_t duration_ms, int maxtime_ms);
void gui_finished_transmission(void);
void gui_progressinfo(int bytesdone, const char *timetext, int percent,
                      int sequence, uint32_t chunktime);
void gui_modify_duration(int duration_ms);
// An on-demand stream was stored whole, to its last packet (before
// gui_finished_transmission): its progress is 100 %, whatever the time of
// the last packet said.
void gui_progress_complete(void);

// Questions. The arguments are the addresses of the values in force: the
// credentials sent to the server that asked (a front end may show them),
// the proxy setting; texts stored there must live as long as the process.
// gui_getpassword returns 1 with new credentials stored, 0 when the user
// declined, and -1 when there is nobody to ask (the console: standard input
// or output is no terminal, batch mode, or it asked once already).
int gui_getpassword(const char **username, const char **password);
int gui_getproxy(const char **proxy);

// Sockets of a front end that runs them non-blocking.
void gui_prepareasyncsocket(int sock);
void gui_restoresyncsocket(int sock);
int gui_nonblocking_socket_check(int err);   // nonzero: wait and retry
void gui_return_on_network_activity(void);
void gui_return_on_network_connect(int *result);

// Offered by the core to a front end (defined beside abortflag in net):
// cancels the transfer in progress at the next poll.
void gui_abort(void);

// ---------------------------------------------------------------------------
// The console's own, shared by its files (console.cpp: the hooks, the
// messages, the questions and the status line's state and drawing;
// status.cpp: the status line's text). Not for callers.

// 512: the file name as the status line keeps it; a status line longer
// than the terminal is wide is cut to it.
enum { STATUS_NAME_CAP = 512, STATUS_LINE_CAP = 512 };

struct status_state {
    int active;             // between gui_start_transmission and its finish
    int drawn;              // drawn at least once in this transfer
    int shown;              // on the screen now, the cursor at its end
    int dirty;              // values came since it was last drawn
    int midline;            // the last message did not end its line
    int64_t last_draw;      // ns, monotonic
    char name[STATUS_NAME_CAP]; // the file, control characters as '?'
    uint32_t duration;      // ms of an on-demand stream; 0: live
    int maxtime;            // ms, the time limit; 0: none
    int bytes;              // stored, a resumed file's bytes included
    uint32_t chunktime;     // ms of the last chunk
    int percent;            // hundredths of a percent
    int have_first;         // the first chunk of the transfer came, at:
    int64_t first_at;       //   ns
    int first_bytes;
    uint32_t first_time;    //   its chunk time
    int reconnects;         // reconnections in this transfer; no hook
                            // reports them yet, and 0 is not shown
};

// ns of the monotonic clock.
int64_t now_ns(void);
// The file name as the status line shows it, control characters as '?'.
void copy_name(char *dst, size_t cap, const char *src);
// Columns that text takes; the bytes of its first cols characters.
size_t text_columns(const char *text);
size_t bytes_of_columns(const char *text, size_t cols);
// The status line of s at now for a terminal width columns wide.
void status_text(char *line, size_t cap, const status_state *s, int64_t now, size_t width);

#endif
