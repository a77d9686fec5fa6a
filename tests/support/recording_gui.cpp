// The recording front end: every hook of src/gui/gui.h, recording its call
// and answering as scripted (by default as the console does).
#include "recording_gui.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>

#include "gui/gui.h"

namespace mqtest {

namespace {

// Shared by the hooks below: each reads its answers from script and leaves its trace in record.
// gui_reset() assigns new values in place, so references from gui_record() and gui_script() stay
// good across a reset but then show the cleared state.
GuiRecord record;
GuiScript script;

// A function due at the n-th call of a hook, counted from 1 since the last gui_reset(). An entry
// stays in the list after it has run; it does not run again because the count has moved past n.
struct AtCall {
    std::string hook;
    int n;
    std::function<void()> fn;
};
std::vector<AtCall> at_calls;

// Texts handed to the process-wide settings: never freed, so a setting
// that still points at one after a reset stays valid.
std::list<std::string> &kept_texts()
{
    // Held by a pointer that is never deleted, so the texts also outlive the destruction of static
    // objects at exit.
    static std::list<std::string> *texts = new std::list<std::string>;
    return *texts;
}

const char *keep(const std::string &text)
{
    kept_texts().push_back(text);
    // A list never moves its elements when it grows, so pointers handed out earlier stay valid; a
    // vector could move short strings and break them.
    return kept_texts().back().c_str();
}

// Records the call and runs the functions due at it. The functions run
// after the record, so one that inspects gui_record() sees this call.
void called(const char *hook)
{
    record.calls.push_back(hook);
    // A hook not yet in the map starts at 0, so its first call gives 1.
    int n = ++record.counts[hook];
    // By index: a function may register another.
    for (size_t i = 0; i < at_calls.size(); i++)
        if (at_calls[i].hook == hook && at_calls[i].n == n) {
            // A copy, because fn may register another function or call gui_reset(), and either can
            // destroy the element it was started from.
            std::function<void()> fn = at_calls[i].fn;
            fn();
        }
}

// Formats the text once to record it and, when the script asks for echo, once more to stdout. Each
// pass consumes its argument list, so each works on a copy of ap; the caller ends ap itself.
int message(Kind kind, const char *hook, const char *fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    // Measures only: the result leaves out the terminating NUL. For "%d" with 42, len is 2, the
    // string grows to 3 for the NUL, and is then cut back to 2. A negative len (a formatting
    // error) leaves the text empty, but the message is still recorded.
    int len = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text;
    if (len > 0) {
        text.resize((size_t)len + 1);
        va_copy(copy, ap);
        vsnprintf(&text[0], text.size(), fmt, copy);
        va_end(copy);
        text.resize((size_t)len);
    }
    record.messages.push_back({kind, text});
    int n = len;
    if (script.echo) {
        va_copy(copy, ap);
        n = vprintf(fmt, copy);
        va_end(copy);
    }
    // Last, so that a function due at this call already finds the message in the record.
    called(hook);
    return n;
}

} // namespace

const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::showtext: return "showtext";
    case Kind::setstatus: return "setstatus";
    case Kind::seterror: return "seterror";
    case Kind::criticalerror: return "criticalerror";
    case Kind::logtext: return "logtext";
    case Kind::progresstext: return "progresstext";
    case Kind::outcome: return "outcome";
    }
    return "?";
}

std::ostream &operator<<(std::ostream &os, Kind kind) { return os << kind_name(kind); }

int GuiRecord::count(const std::string &hook) const
{
    // find() rather than [], which would insert an entry and is not allowed on a const map.
    auto it = counts.find(hook);
    return it == counts.end() ? 0 : it->second;
}

GuiRecord &gui_record() { return record; }
GuiScript &gui_script() { return script; }

void gui_reset()
{
    record = GuiRecord();
    script = GuiScript();
    at_calls.clear();
}

void gui_at_call(const std::string &hook, int n, std::function<void()> fn)
{
    at_calls.push_back({hook, n, std::move(fn)});
}

std::vector<Kind> kinds_of(const std::string &text)
{
    // One entry per matching message, in the order they came, so a kind can appear more than once.
    // An empty text matches every message.
    std::vector<Kind> kinds;
    for (const Message &m : record.messages)
        if (m.text.find(text) != std::string::npos)
            kinds.push_back(m.kind);
    return kinds;
}

std::string transcript()
{
    std::string out;
    for (const Message &m : record.messages) {
        out += std::string(kind_name(m.kind)) + ": " + m.text;
        // Ends each message with exactly one newline if it has none; the empty() test comes first
        // because back() needs a character.
        if (m.text.empty() || m.text.back() != '\n')
            out += '\n';
    }
    return out;
}

} // namespace mqtest

using mqtest::Kind;
using mqtest::record;
using mqtest::script;
using mqtest::called;

int gui_initialize(void)
{
    called("gui_initialize");
    // Read after called(), so a function due at this very call can still change the answer.
    return script.initialize_answer;
}

void gui_waitforuseraction(void) { called("gui_waitforuseraction"); }
void gui_uninitialize(void)
{
    fflush(stdout);
    called("gui_uninitialize");
}

void gui_not_idle(int busy)
{
    record.not_idle.push_back(busy);
    called("gui_not_idle");
}

void gui_setbatchmode(int batchmode)
{
    record.batchmodes.push_back(batchmode);
    called("gui_setbatchmode");
}

void gui_setverbose(int verbose)
{
    record.verbosemodes.push_back(verbose);
    called("gui_setverbose");
}

void gui_messages_to_stderr(void) { called("gui_messages_to_stderr"); }

int gui_startedfromdesktop(void)
{
    called("gui_startedfromdesktop");
    return script.started_from_desktop;
}

// The parameter serves as enumerator, as function name and, made a string, as the hook's key:
// showtext is counted as "gui_showtext", the name gui_at_call() must be given.
#define MQ_RECORDING_HOOK(kind)                                              \
    int gui_##kind(const char *fmt, ...)                                     \
    {                                                                        \
        va_list ap;                                                          \
        va_start(ap, fmt);                                                   \
        int n = mqtest::message(Kind::kind, "gui_" #kind, fmt, ap);          \
        va_end(ap);                                                          \
        return n;                                                            \
    }

MQ_RECORDING_HOOK(showtext)
MQ_RECORDING_HOOK(setstatus)
MQ_RECORDING_HOOK(seterror)
MQ_RECORDING_HOOK(criticalerror)
MQ_RECORDING_HOOK(logtext)
MQ_RECORDING_HOOK(progresstext)

// The line as a text: recorded as gui_progresstext("%s", line) would be.
int gui_progressline(const char *line, size_t)
{
    // Counts as a call of gui_progresstext, not under its own name. The "%s" keeps percent signs
    // in the line from being read as conversions.
    return gui_progresstext("%s", line);
}

// The outcome of a recording is a message of its own kind; whether it was
// stored is not kept.
int gui_outcome(int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = mqtest::message(Kind::outcome, "gui_outcome", fmt, ap);
    va_end(ap);
    return n;
}

void gui_settag(const char *) { called("gui_settag"); }

// Nothing is held back: every message was echoed when it came. The answer
// is the script's.
int gui_messages_pending(void)
{
    called("gui_messages_pending");
    return script.messages_pending;
}

void gui_flush_messages(void)
{
    fflush(stdout);
    called("gui_flush_messages");
}

const char *gui_translate_errorcode(int err)
{
    // As the console: "%d" into one 32-byte buffer that each call overwrites.
    static char errorstring[32];
    snprintf(errorstring, sizeof errorstring, "%d", err);
    called("gui_translate_errorcode");
    return errorstring;
}

int gui_start_transmission(const char *reference, char *filename, int cap,
                           uint32_t duration_ms, int maxtime_ms)
{
    mqtest::StartCall c;
    c.reference = reference ? reference : "";
    c.filename = filename ? filename : "";
    c.cap = cap;
    c.duration_ms = duration_ms;
    c.maxtime_ms = maxtime_ms;
    c.answer = 1;
    // The number of this call: called() raises the count only further down, hence the 1.
    int n = record.count("gui_start_transmission") + 1;
    // The scripted answer holds for start_times calls from start_from on, without end when
    // start_times is negative. With start_from 2 and start_times 1, only call 2 gets it; calls 1
    // and 3 answer 1 and keep their filename.
    if (n >= script.start_from &&
        (script.start_times < 0 || n < script.start_from + script.start_times)) {
        c.answer = script.start_answer;
        if (script.rename && filename && cap > 0)
            snprintf(filename, (size_t)cap, "%s", script.filename.c_str());
    }
    // Holds the filename as it was passed in, before any renaming.
    record.starts.push_back(c);
    called("gui_start_transmission");
    return c.answer;
}

void gui_finished_transmission(void) { called("gui_finished_transmission"); }

void gui_progress_complete(void) { called("gui_progress_complete"); }

void gui_progressinfo(int bytesdone, const char *timetext, int percent, int sequence,
                      uint32_t chunktime)
{
    record.progress.push_back({bytesdone, timetext ? timetext : "", percent, sequence, chunktime});
    called("gui_progressinfo");
}

void gui_modify_duration(int duration_ms)
{
    record.durations.push_back(duration_ms);
    called("gui_modify_duration");
}

int gui_getpassword(const char **username, const char **password)
{
    int answer = 0;
    // The count is of earlier calls, so password_times 2 answers the first two calls and refuses
    // the third. On refusal the caller's pointers are left untouched.
    if (record.count("gui_getpassword") < script.password_times) {
        *username = mqtest::keep(script.username);
        *password = mqtest::keep(script.password);
        answer = 1;
    }
    called("gui_getpassword");
    return answer;
}

int gui_getproxy(const char **proxy)
{
    int answer = 0;
    // Unlike the password, given on every call while set_proxy holds.
    if (script.set_proxy) {
        *proxy = mqtest::keep(script.proxy);
        answer = 1;
    }
    called("gui_getproxy");
    return answer;
}

void gui_prepareasyncsocket(int sock)
{
    record.prepared.push_back(sock);
    called("gui_prepareasyncsocket");
}

void gui_restoresyncsocket(int sock)
{
    record.restored.push_back(sock);
    called("gui_restoresyncsocket");
}

int gui_nonblocking_socket_check(int err)
{
    // Checks made before this one: with socket_check_times 3, n is 0, 1 and 2 for the calls that
    // get the scripted answer, and later ones get 0. A negative value sets no limit.
    int n = (int)record.socket_checks.size();
    int answer = script.socket_check_times < 0 || n < script.socket_check_times
                     ? script.socket_check_answer
                     : 0;
    record.socket_checks.push_back(err);
    called("gui_nonblocking_socket_check");
    return answer;
}

void gui_return_on_network_activity(void) { called("gui_return_on_network_activity"); }

// As the console: the result stays as the wrapper set it (-1).
void gui_return_on_network_connect(int *) { called("gui_return_on_network_connect"); }
