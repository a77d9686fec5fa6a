// redirect.h: redirection documents. parse_redirection loads a document
// from a local file (path; its first 65536 bytes, as much as a server's
// document can be) or from a reply body (buffer), chooses its format (ASX
// markup, [Reference] list, plain URL list; a UTF-8 byte order mark before
// it is passed over), collects its references and
// groups into a new argument vector ("Marrowquill", "-m", "-p" and "-o"
// carried over, "-e" per group) held in a 4096-byte text area of its own,
// and runs the driver on that vector, nested, before it returns.
//
// Untrusted input: a reference that begins with '-' is dropped, and so is
// every non-stream reference of a document that came from a server; limits
// are never overflowed and an over-long name or line is dropped, never cut
// into a different reference (nor is the line that a local document's cut
// at 65536 bytes ends in). Nesting is bounded (REDIRECT_MAX_DEPTH), and so
// is the breadth: one run with every run nested in it follows at most
// REDIRECT_MAX_DOCUMENTS documents and REDIRECT_MAX_REFERENCES of their
// references.
//
// Result: 1 when the document was recognised as a redirection document,
// else 0 (also for a URL path, a missing or empty file). redirect_run does
// the same and also gives the result of the nested run.
//
// State: the nested runner, which the driver installs. What a run hands
// down to the runs nested in it travels in a redirect_scope, never in a
// process-wide variable.
#ifndef MQ_REDIRECT_H
#define MQ_REDIRECT_H

#include <cstdint>

// 16 levels of documents naming documents; 256 documents and 1024 of
// their references in one run, nested runs included: a document that names
// its own server twice would otherwise yield 2^17 - 1 references, and one
// that names it thirty times would never end.
enum {
    REDIRECT_MAX_DEPTH = 16,
    REDIRECT_MAX_DOCUMENTS = 256,
    REDIRECT_MAX_REFERENCES = 1024,
    REDIRECT_DOCUMENT_CAP = 65536, // bytes of a local document read
};

// What one run has followed so far, it and every run nested in it. The
// run of the command line owns it.
struct redirect_budget {
    int documents;          // documents whose references were run
    int references;         // references handed to those runs
    int exhausted;          // "Too many redirections" was said
};

// What a run of the driver hands down to the documents it follows.
struct redirect_scope {
    redirect_budget *budget;
    int depth;              // documents above the run: 0 for the command line
    // The server whose document the run follows, as its URL named its host,
    // and that URL's port; nullptr for the command line and the local
    // documents named there. An empty host matches no server.
    const char *origin_host;
    uint16_t origin_port;
};

// maxms: the time limit of the references, ms (0: none).
int parse_redirection(const char *path, const uint8_t *buffer, uint32_t size,
                      int32_t maxms, uint16_t port);

// parse_redirection within the scope of the run that found the document
// (from; nullptr: a run of its own, with a budget of its own); for a reply
// body the caller puts the server that sent it in from->origin_host and
// origin_port (none counts as an unknown server). The nested run gets the
// scope one level deeper: the same budget, and for a reply body that
// server as its origin, for a local document from's origin. *nested_status
// receives the result of the nested run: its exit status (0: everything
// stored), 1 when the depth or the budget refused the run, or -1 when no
// nested run was made (nothing to run, or no runner installed).
int redirect_run(const char *path, const uint8_t *buffer, uint32_t size,
                 int32_t maxms, uint16_t port, const redirect_scope *from,
                 int *nested_status);

// What the document's references get from the reference that named it:
// its time limit (ms; 0: none), port, output name template (-o; nullptr
// for none) and byte bound (-Q as given; nullptr for none given). The
// limit is handed on as -m in whole minutes where it is that, else as a
// clock time to the millisecond ("1:30.250"); the bound as -Q, as given.
struct redirect_options {
    int64_t maxms;
    uint16_t port;
    const char *outname;
    const char *quota;
};

// redirect_run with every carried option; redirect_run carries no -o.
int redirect_run_with(const char *path, const uint8_t *buffer, uint32_t size,
                      const redirect_options *carried, const redirect_scope *from,
                      int *nested_status);

// The driver that runs a document's vector within scope: the driver
// installs itself (main_run); tests install their own to capture the
// vector. A null fn installs none.
typedef int (*redirect_run_fn)(int argc, char **argv, const redirect_scope *scope);
void redirect_set_runner(redirect_run_fn fn);

#endif
