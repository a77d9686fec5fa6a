// files.h: the session's own, shared by outputs.cpp (the names and the
// outputs of a recording) and files.cpp (the directories and the opening
// of files). Not for callers: these belong in session.h's private section,
// and move there.
#ifndef MQ_SESSION_FILES_H
#define MQ_SESSION_FILES_H

#include <cstddef>
#include <cstdio>

#include "session/session.h"

// outputs.cpp. The files that this run has begun.
extern int files_begun;

// files.cpp. Where the file name of a path begins: after its last '/'.
size_t directory_length(const char *path);
// The directories of the output path that the -o template wrote, made; 0,
// or -1 after saying why.
int output_directories(const reference_work *w);
// Opens name without following a symbolic link; *created says whether the
// open made it. Says why name did not open.
int open_nofollow(const char *name, int flags, int *created);
void open_failed(const char *name, int);
// The file of a stored stream, read and written in place when it exists.
FILE *open_ondemand(const char *name, int *created);
// The name a live recording of filename would take now, into filename;
// the file of a live recording by the live rule.
void propose_broadcast_name(stream_files *sf, char *filename);
FILE *open_broadcast(stream_files *sf, char *filename, int *created);

#endif
