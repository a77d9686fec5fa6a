// redirect.h: redirection documents. parse_redirection loads a document
// from a local file (path) or from a reply body (buffer), chooses its
// format (ASX markup, [Reference] list, plain URL list), collects its
// references and groups into a new argument vector ("Marrowquill", "-m",
// "-p" and "-o" carried over, "-e" per group) held in a 4096-byte text area
// of its own, and runs the driver on that vector, nested, before it returns.
//
// Untrusted input: a reference that begins with '-' is dropped, and so is
// every non-stream reference of a document that came from a server; limits
// are never overflowed and an over-long name or line is dropped, never cut
// into a different reference. Nesting is bounded (REDIRECT_MAX_DEPTH).
//
// Result: 1 when the document was recognised as a redirection document,
// else 0 (also for a URL path, a missing or empty file). redirect_run does
// the same and also gives the result of the nested run.
//
// State: the nested runner, which the driver installs, and the number of
// nested runs in progress (for the depth bound).
#ifndef MQ_REDIRECT_H
#define MQ_REDIRECT_H

#include <cstdint>

int parse_redirection(const char *path, const uint8_t *buffer, uint32_t size,
                      int32_t maxminutes, uint16_t port);

// parse_redirection, and *nested_status receives the result of its nested
// run: the exit status of that run (0: everything stored), 1 when the depth
// limit refused the run, or -1 when no nested run was made (nothing to run,
// or no runner installed).
int redirect_run(const char *path, const uint8_t *buffer, uint32_t size,
                 int32_t maxminutes, uint16_t port, int *nested_status);

// What the document's references get from the reference that named it:
// its time limit, port and output name template (-o; nullptr for none).
struct redirect_options {
    int32_t maxminutes;
    uint16_t port;
    const char *outname;
};

// redirect_run with every carried option; the two above carry no -o.
int redirect_run_with(const char *path, const uint8_t *buffer, uint32_t size,
                      const redirect_options *carried, int *nested_status);

// 16 levels of documents naming documents.
enum { REDIRECT_MAX_DEPTH = 16 };

// The driver that runs a document's vector: the driver installs itself
// (main_function); tests install their own to capture the vector. A null
// fn installs none.
typedef int (*redirect_run_fn)(int argc, char **argv);
void redirect_set_runner(redirect_run_fn fn);

#endif
