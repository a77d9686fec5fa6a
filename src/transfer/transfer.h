// transfer.h: one transfer from connection to stored file. collectdata
// connects to the server or proxy, sends the request the caller composed,
// reads and classifies the reply, and for a stream receives its chunks,
// stores the header and every data packet at the place its sequence number
// gives, and completes the stored header. It works in the caller's buffers
// and allocates nothing; it reports through the gui hooks and puts its
// outcome in the caller's stream_info record, which it clears at entry.
//
// Also here: the three request texts (request.cpp), byte for byte those of
// the Windows Media player.
#ifndef MQ_TRANSFER_H
#define MQ_TRANSFER_H

#include <cstdint>
#include <cstdio>

struct hostent;

// Outcome codes.
enum {
    STATUS_NONE = 0,          // no reply: socket, connect or send failed
    STATUS_HTTP_ERROR = 1,    // reply code other than 200 and 401 (0: none)
    STATUS_AUTH_REQUIRED = 2, // 401
    STATUS_UNUSABLE = 3,      // 200, but nothing we can record
    STATUS_BROADCAST = 4,     // a live broadcast
    STATUS_ONDEMAND = 5,      // a stored stream
    STATUS_REDIRECTION = 6,   // a redirection document, now in the buffer
};

// What one transfer found. Thirteen 32-bit fields, in this order.
struct stream_info {
    int32_t status;           // outcome code
    int32_t textlength;       // body bytes read into the buffer (documents)
    int32_t propsoffset;      // File Properties Object in header and file
    uint32_t filesize_hi;     // File Size
    uint32_t filesize_lo;
    uint32_t playduration_hi; // Play Duration, 100-ns units
    uint32_t playduration_lo;
    uint32_t preroll;         // ms, low 32 bits
    uint32_t minpacketsize;   // = maxpacketsize <= 65535 once accepted
    uint32_t maxpacketsize;
    uint32_t flags;           // File Properties Flags as received
    int32_t dataoffset;       // Data Object in the stored file
    uint32_t duration;        // play duration less preroll, ms; 0: live
};

// One transfer. Returns abortflag as it stands at the end (1: cancelled).
// hostname is a 512-byte buffer; it receives the official name of
// hostentry when one is given.
int collectdata(int headeronly, int dumpheaders, FILE *rawfile, FILE *outfile,
                int32_t bytesdone, char *buffer, int32_t buffersize,
                int32_t requestlength, struct hostent *hostentry,
                char *hostname, uint32_t hostaddress, uint16_t port,
                int sockettype, stream_info *info, int32_t maxminutes);

// 1 when the last transfer's chunk loop ended with "Transfer complete." or
// "maxtime reached.", that is the stream was stored completely; else 0.
int collectdata_completed(void);

// The name of the output file of the next stream transfer, for messages
// about it (the caller owns the text; nullptr for none).
void collectdata_set_outname(const char *name);

// Request composition. Kinds of request.
enum { REQUEST_PROBE, REQUEST_ONDEMAND, REQUEST_BROADCAST };

struct request_fields {
    const char *target;     // urlpath, or proxyurl when a proxy is used
    const char *host;       // the Host line; nullptr through a proxy
    const char *clientguid; // the reference's GUID text
    const char *authtext;   // Base64 credentials; nullptr for none
    uint32_t offset_first;  // stream-offset pair of the on-demand request
    uint32_t offset_second;
    uint32_t duration;      // max-duration of the on-demand request
};

// Writes the request text with its terminator into buf; returns its length
// (the terminator not counted), or -1 when it does not fit cap.
int compose_request(char *buf, int cap, int kind, const request_fields *f);

// The Basic credentials "user:password" (none counts as empty) encoded
// into authtext (cap bytes). Returns 0, or -1 when the credentials text
// does not fit its 512-byte buffer (authtext is then empty).
int make_authtext(char *authtext, int cap, const char *username,
                  const char *password);



// The second half of collectdata, after the request was sent: empties the
// ring, reads and classifies the reply on sock, runs the chunk loop for a
// stream and completes outfile. It neither creates nor closes sock. Tests
// and fuzz harnesses call it on a socket of their own.
void transfer_receive(int sock, int headeronly, int dumpheaders, FILE *rawfile,
                      FILE *outfile, int32_t bytesdone, char *buffer,
                      int32_t buffersize, stream_info *info,
                      int32_t maxminutes);

#endif
