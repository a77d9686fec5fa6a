// usage_text.h: the usage texts the program prints, byte for byte, for the
// unit and end-to-end tests. The lines of the original option set stay as
// they always were; the options added since follow them, one line each,
// then a blank line (and in the invalid-option head, lines of their own
// after the list of the original ones). expected_usage(name, kind) gives the text of a kind:
// 0 for -?, 1 for no reference (the same text on a console), 2 for an
// invalid option (no program name, no Ctrl-C line).
#ifndef MQ_TEST_USAGE_TEXT_H
#define MQ_TEST_USAGE_TEXT_H

#include <string>

namespace mqusage {

inline const std::string USAGE_HEAD =
    "\nPROGRAM USAGE FROM CONSOLE:\n\n"
    "NAME [-a <user:passwd>] [-p <port>] [-P <proxy:port>]\n"
    "[-m <minutes>] [-e] <one or more stream references> [-b] [-r] [-d]\n"
    "[-o <name>] [-v] [-s <minutes>] [-t <seconds>] [-R <tries>]\n"
    "\nDownload and store Windows Media Player .ASF streams!\n\n"
    "<stream references> must point to mms:// or http:// streams\n"
    "or to an .asx redirection URL/file referencing such a stream.\n"
    "Partial downloads will be resumed.\n"
    "\nMMS over HTTP, MMS over TCP and RTSP are supported (no UDP).\n\n";

// The list of the options added since, after the line of the original
// ones and before its blank line.
inline const std::string MORE_OPTION_LIST =
    "[-P <proxy:port>] [-o <name>] [-s <minutes>] [-t <seconds>] [-R <tries>]\n"
    "[-T <http|tcp|rtsp|auto>] [-i <file>] [-v] [-q] [-h] [-V] [-?] [--]\n"
    "[-l <tag>]\n"
    "[-Q <size>]\n"
    "[-B <kbit/s>]\n";

inline const std::string INVALID_HEAD =
    "\nYOU SPECIFIED AN INVALID OPTION!:\n\n"
    "List of options: [-a <username:password>] [-p <portnum>] [-m <minutes>] [-e] [-b] [-r] "
    "[-d]\n" + MORE_OPTION_LIST + "\n";

// The synopsis line of the options added since the original ones.
inline const std::string MORE_SYNOPSIS =
    "[-o <name>] [-v] [-s <minutes>] [-t <seconds>] [-R <tries>]\n";

// The original option lines: 861 characters with the usage head (less
// MORE_SYNOPSIS) and the Ctrl-C line, 539 with the invalid-option head
// (less MORE_OPTION_LIST), without a program name.
inline const std::string OPTION_LINES =
    "-a authorization with username and password\n"
    "-p specifies the port number to connect to\n"
    "-P specifies a proxy (e.g. http://proxy:8080)\n"
    "-r enables generation of a raw streaming file.\n"
    "-d dumps HTTP headers (for your information).\n"
    "-b enables batch mode (non-blocking GUI operation)\n"
    "-m specifies max. recording time in minutes.\n"
    "-e downloads only the first stream available\n"
    "   from the following list of references.\n\n";

inline const std::string MORE_OPTION_LINES =
    "-o names the output file: %Y %m %d %H %M %S %n %t %%\n"
    "-v shows the progress line of every chunk on a terminal too\n"
    "-s splits a live recording into files of this many minutes.\n"
    "-t specifies idle limit in seconds (0: none).\n"
    "-R specifies max. reconnection tries.\n"
    "-T chooses the transport of the following references: http, tcp, rtsp or auto\n"
    "-i reads references from a file, one a line (-i - from standard input)\n"
    "-q shows no progress lines and no status line\n"
    "-h, --help shows this text\n"
    "-V, --version shows the version\n"
    "-- ends the options: every argument after it is a reference\n"
    "-l puts a tag before every line written (-l '': the recording's name)\n"
    "-m and -s take minutes (90, 0.5) or a clock time (m:ss, h:mm:ss)\n"
    "-Q bounds the bytes one reference may write (100k, 2G; default 1T, 0: none)\n"
    "-B caps the bit rate of the streams chosen, in kbit/s (all: every stream)\n"
    "\n";

inline const std::string CTRL_C = "Hit Ctrl-C to terminate the download.\n\n";

inline std::string expected_usage(const std::string &name, int kind)
{
    std::string head = kind == 2 ? INVALID_HEAD : USAGE_HEAD;
    size_t at = head.find("NAME");
    if (at != std::string::npos)
        head.replace(at, 4, name);
    return head + OPTION_LINES + MORE_OPTION_LINES + (kind == 2 ? "" : CTRL_C);
}

} // namespace mqusage

#endif
