// recording_gui.h: a front end for tests. It implements every hook of
// src/gui/gui.h, so a test executable links it in place of the console
// (mqconsole), and it is the contract below that tests rely on:
//
// - Every hook call is recorded, in order, by hook name in
//   gui_record().calls ("gui_seterror", "gui_progressinfo", ...), and the
//   calls worth asserting with their arguments in the other fields of
//   GuiRecord. A message hook records its kind and the formatted text; the
//   chunk progress line (gui_progresstext) is a kind of its own.
// - By default every answer is the console's: messages are printed to
//   standard output with vprintf, nothing added, and every question gets
//   the console's fixed value (getpassword, getproxy and the socket check
//   0, start_transmission 1 with the name left alone, initialize 1,
//   startedfromdesktop 0, translate_errorcode the number in decimal). So a
//   test that captures standard output sees what the program prints.
//   Nothing is held back: gui_messages_pending answers 0 (unless scripted),
//   so the core makes every receive as it would without a buffering front
//   end, and gui_flush_messages only flushes standard output.
// - gui_script() changes the answers (see GuiScript), and gui_at_call()
//   runs a test's function from inside the n-th call of a hook, after that
//   call has been recorded (e.g. gui_abort() from the 5th gui_progressinfo).
// - gui_reset() clears the record, the script and the functions: back to
//   the console's answers. Call it at the start of a test that asserts the
//   record; nothing is reset by itself.
// - Texts that gui_getpassword and gui_getproxy store into the settings
//   stay valid until the process ends, as the hook set requires.
// - Single-threaded, like the core's calls of the hooks.
#ifndef MQ_TEST_RECORDING_GUI_H
#define MQ_TEST_RECORDING_GUI_H

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace mqtest {

enum class Kind { showtext, setstatus, seterror, criticalerror, logtext, progresstext, outcome };
const char *kind_name(Kind kind);   // "seterror", ...
std::ostream &operator<<(std::ostream &os, Kind kind);

struct Message {
    Kind kind;
    std::string text;   // formatted
};

struct StartCall {
    std::string reference;
    std::string filename;   // the buffer as the core passed it in
    int cap = 0;
    uint32_t duration_ms = 0;
    int maxtime_ms = 0;
    int answer = 0;         // what the front end returned
};

struct ProgressCall {
    int bytesdone = 0;
    std::string timetext;
    int percent = 0;
    int sequence = 0;
    uint32_t chunktime = 0;
};

// What the hooks were called with since the last gui_reset().
struct GuiRecord {
    std::vector<std::string> calls;         // every hook call by name, in order
    std::map<std::string, int> counts;      // calls per hook name
    std::vector<Message> messages;          // the five message hooks
    std::vector<StartCall> starts;          // gui_start_transmission
    std::vector<ProgressCall> progress;     // gui_progressinfo
    std::vector<int> durations;             // gui_modify_duration
    std::vector<int> socket_checks;         // gui_nonblocking_socket_check's error numbers
    std::vector<int> not_idle;              // gui_not_idle's arguments
    std::vector<int> batchmodes;            // gui_setbatchmode's arguments
    std::vector<int> verbosemodes;          // gui_setverbose's arguments
    std::vector<int> prepared, restored;    // socket descriptors given to the socket hooks

    int count(const std::string &hook) const;   // 0 for a hook never called
};

// How the hooks answer. The defaults are the console's answers.
struct GuiScript {
    bool echo = true;   // print each message to standard output as the console does

    // gui_getpassword: the first password_times calls store these texts in
    // the two settings and return 1; later calls return 0 and change nothing.
    int password_times = 0;
    std::string username, password;

    // gui_getproxy: when set_proxy, stores proxy in the setting (an empty
    // text included) and returns 1.
    bool set_proxy = false;
    std::string proxy;

    // gui_start_transmission: start_times calls (all from there on when
    // negative) from its start_from-th call on (counted from 1) return
    // start_answer and, when rename, have filename written into the buffer,
    // at most cap - 1 characters and the terminator. Other calls get the
    // console's answer. The call before each probe comes with an empty
    // buffer, the call before a stream is stored with the proposed name.
    int start_from = 1;
    int start_times = -1;
    int start_answer = 1;
    bool rename = false;
    std::string filename;

    // gui_nonblocking_socket_check: the first socket_check_times calls (all
    // calls when negative) return socket_check_answer, later ones 0.
    int socket_check_answer = 0;
    int socket_check_times = -1;

    // gui_messages_pending: the answer to every call, as if messages were
    // held back (they never are).
    int messages_pending = 0;

    int initialize_answer = 1;
    int started_from_desktop = 0;
};

GuiRecord &gui_record();
GuiScript &gui_script();
void gui_reset();

// Runs fn from inside the n-th call (counted from 1 since gui_reset()) of
// the hook named hook, e.g. gui_at_call("gui_progressinfo", 5, gui_abort).
void gui_at_call(const std::string &hook, int n, std::function<void()> fn);

// The kinds of the recorded messages whose text contains text, in order.
std::vector<Kind> kinds_of(const std::string &text);

// Every recorded message as "kind: text", for failure output.
std::string transcript();

} // namespace mqtest

#endif
