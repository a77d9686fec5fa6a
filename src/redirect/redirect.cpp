// Redirection documents: the two sources, the format choice, the ASX markup
// scanner, the two line scanners, and the argument vector on which the
// driver runs the references that a document names.
#include "redirect/redirect.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "gui/gui.h"

// Per-call buffers. Every write into them is checked against these first;
// what does not fit is dropped whole and logged, never cut short.
enum {
    VECTOR_CAP = 100,    // argument vector entries, program name included
    TEXT_CAP = 4096,     // entry texts, each with its terminator
    NAME_CAP = 128,      // a tag name or the first word: 127 letters
    ATTR_TEXT_CAP = 512, // attribute names and values of one tag, terminated
    ATTR_CAP = 256,      // attributes of one tag
    LINE_CAP = 512,      // a line: 511 characters
    SECTION_CAP = 128,   // a section header: 127 characters
};

// Delivered after the last byte; distinct from every byte value 0..255.
enum { END_MARK = -1 };

// Process-wide: the driver that runs a document's vector.
static redirect_run_fn runner = nullptr;

void redirect_set_runner(redirect_run_fn fn) { runner = fn; }

// The nested status of a run that the depth or the budget refused: that of
// a run that stored nothing.
enum { NESTED_REFUSED = 1 };

// ---- character source and classes ----------------------------------------

struct char_source {
    const uint8_t *data; // the document
    uint32_t len;        // its length in bytes
    uint32_t pos;        // next byte to deliver
    int cut;             // the document goes on past len: its last line is cut
};

static int next_char(char_source *src)
{
    if (src->pos < src->len)
        return src->data[src->pos++];
    return END_MARK;
}

// The end mark counts as a blank: it ends a name or value like a space.
static int is_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == END_MARK;
}

// ASCII letters only: digits and bytes above 0x7F are not letters.
static int is_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The four stream schemes; all are fetched over HTTP.
static int is_stream_url(const char *s)
{
    return strncasecmp(s, "http://", 7) == 0 || strncasecmp(s, "mms://", 6) == 0 ||
           strncasecmp(s, "mmst://", 7) == 0 || strncasecmp(s, "mmsu://", 7) == 0;
}

// ---- argument vector ------------------------------------------------------

// One call: the document, what the scan found, and the vector built from it.
// The entry texts are copies in text[], so they outlive the document block
// and the caller's receive buffer for the whole nested run.
struct redirect_call {
    char_source src;
    int from_server;              // a reply body: only stream URLs are taken
    redirect_budget *budget;      // of the run that found the document
    int recognised;               // the result
    char *argv[VECTOR_CAP + 1];   // entries, then a null pointer
    int argc;
    char text[TEXT_CAP];
    size_t textlen;               // bytes of text[] in use
    int refcount;                 // references appended (markers not counted)
    int full;                     // an entry did not fit: the rest is dropped
};

// Once one entry does not fit, every later one is dropped too, so that no
// reference lands in a group other than its own.
static int vector_add(redirect_call *call, const char *s)
{
    size_t n = strlen(s) + 1;
    if (call->full)
        return 0;
    if (call->argc >= VECTOR_CAP || n > TEXT_CAP - call->textlen) {
        call->full = 1;
        gui_logtext("Too many references in redirection document, the rest is dropped!\n");
        return 0;
    }
    char *dst = call->text + call->textlen;
    memcpy(dst, s, n);
    call->textlen += n;
    call->argv[call->argc++] = dst;
    call->argv[call->argc] = nullptr;
    return 1;
}

// Said once in a run, whichever limit of the breadth is reached first.
static void budget_exhausted(redirect_budget *budget)
{
    if (!budget->exhausted)
        gui_criticalerror("Too many redirections, the rest is not followed!\n");
    budget->exhausted = 1;
}

// A document's text never reaches the nested option scan as an option, so
// it cannot change the process-wide settings; and a server's document never
// makes the nested run open a local file. References past the run's budget
// are dropped.
static void append_reference(redirect_call *call, const char *s)
{
    if (s[0] == '-')
        return;
    if (call->from_server && !is_stream_url(s))
        return;
    if (call->refcount >= REDIRECT_MAX_REFERENCES - call->budget->references) {
        budget_exhausted(call->budget);
        return;
    }
    if (vector_add(call, s))
        call->refcount++;
}

static void append_marker(redirect_call *call) { vector_add(call, "-e"); }

static void vector_start(redirect_call *call, const redirect_options *carried)
{
    // "%lld" of a limit takes at most 20 characters, a clock time of one
    // at most 33.
    char num[48];
    vector_add(call, "Marrowquill");
    if (carried->maxms != 0) {
        int64_t ms = carried->maxms;
        if (ms % 60000 == 0)
            snprintf(num, sizeof num, "%lld", (long long)(ms / 60000));
        else
            snprintf(num, sizeof num, "%lld:%02lld:%02lld.%03lld", (long long)(ms / 3600000),
                     (long long)(ms / 60000 % 60), (long long)(ms / 1000 % 60),
                     (long long)(ms % 1000));
        vector_add(call, "-m");
        vector_add(call, num);
    }
    if (carried->port != 80) {
        snprintf(num, sizeof num, "%u", (unsigned)carried->port);
        vector_add(call, "-p");
        vector_add(call, num);
    }
    if (carried->outname) {
        vector_add(call, "-o");
        vector_add(call, carried->outname);
    }
    if (carried->quota) {
        vector_add(call, "-Q");
        vector_add(call, carried->quota);
    }
}

// ---- ASX markup -----------------------------------------------------------

enum asx_state {
    ASX_START,     // 0: start of document, collecting the first word
    ASX_BETWEEN,   // 1: between tags
    ASX_OPENED,    // 2: after '<' (and any '/')
    ASX_NAME,      // 3: tag name
    ASX_INSIDE,    // 4: an attribute, '/' or '>' is due
    ASX_ATTRNAME,  // 5: attribute name
    ASX_AFTERNAME, // 6: after an attribute name
    ASX_AFTEREQ,   // 7: after '='
    ASX_UNQUOTED,  // 8: unquoted value
    ASX_QUOTED,    // 9: quoted value
    ASX_SLASH,     // 10: after '/' inside a tag
};

enum doc_kind { DOC_MARKUP, DOC_REFLIST, DOC_PLAIN };

// The tag being read. Names and values are terminated as they are written,
// so the tag name is always a text and each value ends at its terminator.
struct asx_tag {
    char name[NAME_CAP];      // tag name, or the first word in state 0
    int namelen;
    char text[ATTR_TEXT_CAP]; // attribute names and values, one after another
    int textlen;
    int attrname[ATTR_CAP];   // offset of each name in text[]
    int attrvalue[ATTR_CAP];  // offset of each value in text[], -1: no '='
    int n;                    // attributes in use
    int closing;              // a '/' inside the tag
    int ignored;              // a limit was passed: the tag has no effect
};

static void tag_begin(asx_tag *tag)
{
    tag->name[0] = '\0';
    tag->namelen = 0;
    tag->textlen = 0;
    tag->n = 0;
    tag->closing = 0;
    tag->ignored = 0;
}

// A truncated name or value could read as a different reference, so a tag
// that passes a limit is dropped whole; reported once per tag.
static void tag_ignore(asx_tag *tag, const char *message)
{
    if (!tag->ignored)
        gui_logtext("%s", message);
    tag->ignored = 1;
}

static void name_add(asx_tag *tag, int c)
{
    if (tag->namelen >= NAME_CAP - 1) {
        tag_ignore(tag, "Name too long in redirection document, ignored!\n");
        return;
    }
    tag->name[tag->namelen++] = (char)c;
    tag->name[tag->namelen] = '\0';
}

// c 0 terminates the name or value in hand.
static void text_add(asx_tag *tag, int c)
{
    if (tag->ignored)
        return;
    if (tag->textlen >= ATTR_TEXT_CAP) {
        tag_ignore(tag, "Attributes too long in redirection document, tag ignored!\n");
        return;
    }
    tag->text[tag->textlen++] = (char)c;
}

static void attr_begin(asx_tag *tag)
{
    if (tag->ignored)
        return;
    if (tag->n >= ATTR_CAP) {
        tag_ignore(tag, "Too many attributes in redirection document, tag ignored!\n");
        return;
    }
    tag->attrname[tag->n] = tag->textlen;
    tag->attrvalue[tag->n] = -1;
    tag->n++;
}

static void value_begin(asx_tag *tag)
{
    if (!tag->ignored && tag->n > 0)
        tag->attrvalue[tag->n - 1] = tag->textlen;
}

// The three tags that matter; names compare without regard to case, and
// values are taken verbatim (no entity decoding, no trimming).
static void tag_act(redirect_call *call, const asx_tag *tag)
{
    if (tag->ignored)
        return;
    if (strcasecmp(tag->name, "ASX") == 0)
        call->recognised = 1;
    if (strcasecmp(tag->name, "Entry") == 0 && !tag->closing)
        append_marker(call);
    if ((strcasecmp(tag->name, "Ref") == 0 || strcasecmp(tag->name, "EntryRef") == 0) &&
        tag->n >= 1 && strcasecmp(tag->text + tag->attrname[0], "href") == 0 &&
        tag->attrvalue[0] >= 0)
        append_reference(call, tag->text + tag->attrvalue[0]);
}

// The first words that open a plain list.
static int first_word_is_plain(const asx_tag *word)
{
    static const char *const words[] = {"ASF", "http", "mms", "mmst", "mmsu"};
    if (word->ignored)
        return 0;
    for (const char *w : words)
        if (strcasecmp(word->name, w) == 0)
            return 1;
    return 0;
}

static int syntax_error(int n)
{
    gui_logtext("ASF syntax error %d!\n", n);
    return 1;
}

// The markup scan, which begins with the format choice in state 0. Returns
// DOC_MARKUP once the end mark has been handled, or the line format chosen.
// After a syntax error the scan goes on at the next '<'; the tag in which
// it occurred has no effect.
static int scan_markup(redirect_call *call)
{
    asx_tag tag;
    int state = ASX_START, skip = 1, error = 0, c;
    tag_begin(&tag);
    do {
        c = next_char(&call->src);
        if (skip && is_blank(c))
            continue;
        int complete = 0, handon;
        do {
            handon = 0; // set when the next state is to see the same character
            switch (state) {
            case ASX_START:
                if (c == '<') {
                    tag_begin(&tag);
                    state = ASX_OPENED;
                    skip = 1;
                } else if (c == '[') {
                    return DOC_REFLIST;
                } else if (is_letter(c)) {
                    name_add(&tag, c);
                    skip = 0;
                } else if (first_word_is_plain(&tag)) {
                    return DOC_PLAIN;
                } else {
                    error = syntax_error(1);
                }
                break;
            case ASX_BETWEEN:
                if (c == '<') {
                    tag_begin(&tag);
                    state = ASX_OPENED;
                    skip = 1;
                }
                break;
            case ASX_OPENED:
                if (c == '/') {
                    tag.closing = 1;
                } else if (is_letter(c)) {
                    skip = 0;
                    state = ASX_NAME;
                    handon = 1;
                } else {
                    error = syntax_error(2);
                }
                break;
            case ASX_NAME:
                if (is_blank(c)) {
                    skip = 1;
                    state = ASX_INSIDE;
                } else if (is_letter(c)) {
                    name_add(&tag, c);
                } else if (c == '/') {
                    tag.closing = 1;
                    skip = 1;
                    state = ASX_SLASH;
                } else if (c == '>') {
                    complete = 1;
                } else {
                    error = syntax_error(3);
                }
                break;
            case ASX_INSIDE:
                if (is_letter(c)) {
                    attr_begin(&tag);
                    skip = 0;
                    state = ASX_ATTRNAME;
                    handon = 1;
                } else if (c == '/') {
                    tag.closing = 1;
                    skip = 1;
                    state = ASX_SLASH;
                } else if (c == '>') {
                    complete = 1;
                } else {
                    error = syntax_error(4);
                }
                break;
            case ASX_ATTRNAME:
                if (is_letter(c)) {
                    text_add(&tag, c);
                } else {
                    text_add(&tag, 0);
                    skip = 1;
                    state = ASX_AFTERNAME;
                    handon = !is_blank(c);
                }
                break;
            case ASX_AFTERNAME:
                if (c == '/') {
                    tag.closing = 1;
                    skip = 1;
                    state = ASX_SLASH;
                } else if (c == '>') {
                    complete = 1;
                } else if (c == '=') {
                    value_begin(&tag);
                    skip = 1;
                    state = ASX_AFTEREQ;
                } else {
                    error = syntax_error(5);
                }
                break;
            case ASX_AFTEREQ:
                if (c == '"') {
                    skip = 0;
                    state = ASX_QUOTED;
                } else if (c == '/') {
                    error = syntax_error(6);
                } else {
                    skip = 1;
                    state = ASX_UNQUOTED;
                    handon = 1;
                }
                break;
            case ASX_UNQUOTED:
                if (c == '"' || c == '=') {
                    error = syntax_error(7);
                } else if (is_blank(c)) {
                    text_add(&tag, 0);
                    skip = 1;
                    state = ASX_INSIDE;
                } else if (c == '/') {
                    text_add(&tag, 0);
                    tag.closing = 1;
                    skip = 1;
                    state = ASX_SLASH;
                } else if (c == '>') {
                    text_add(&tag, 0);
                    complete = 1;
                } else {
                    text_add(&tag, c);
                    skip = 0;
                }
                break;
            case ASX_QUOTED:
                // Blanks, '<', '>', '/' and '=' belong to a quoted value; a
                // document that ends here leaves the tag without effect.
                if (c == '"') {
                    text_add(&tag, 0);
                    skip = 1;
                    state = ASX_INSIDE;
                } else if (c != END_MARK) {
                    text_add(&tag, c);
                }
                break;
            case ASX_SLASH:
                if (c == '>')
                    complete = 1;
                else
                    error = syntax_error(8);
                break;
            }
        } while (handon);
        if (complete) {
            state = ASX_BETWEEN;
            skip = 1;
            tag_act(call, &tag);
        }
        if (error) {
            state = ASX_BETWEEN;
            skip = 1;
            error = 0;
        }
    } while (c != END_MARK);
    return DOC_MARKUP;
}

// ---- line formats ---------------------------------------------------------

static const char *skip_spaces(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

// Sections as in an initialisation file; each "[Reference]" header (the
// whole line, any case) opens a group of REF<digits>=url lines.
static void reflist_line(redirect_call *call, char *section, const char *line)
{
    if (line[0] == '[') {
        size_t n = strlen(line);
        if (n >= SECTION_CAP) {
            gui_logtext("Section header too long in redirection document, ignored!\n");
            section[0] = '\0'; // matches no header
        } else {
            memcpy(section, line, n + 1);
        }
        if (strcasecmp(section, "[Reference]") == 0)
            append_marker(call);
        return;
    }
    if (strcasecmp(section, "[Reference]") != 0 || strncasecmp(line, "REF", 3) != 0)
        return;
    const char *p = line + 3;
    while (*p >= '0' && *p <= '9')
        p++;
    if (*p == '=')
        append_reference(call, p + 1);
}

// One URL per line, bare or after the keyword ASF and a space or tab.
static void plain_line(redirect_call *call, const char *line)
{
    const char *p = skip_spaces(line);
    if (strncasecmp(p, "ASF", 3) == 0 && (p[3] == ' ' || p[3] == '\t'))
        append_reference(call, skip_spaces(p + 4));
    else if (is_stream_url(p))
        append_reference(call, p);
}

// Reads the document anew from its first byte, line by line. An LF or the
// end mark completes a line; a CR (or a zero byte) ends the line's text but
// not the line. A line whose characters before its closing CRs and LF do not
// fit in 511 is dropped whole rather than cut into a different reference.
static void scan_lines(redirect_call *call, int kind)
{
    char line[LINE_CAP];
    char section[SECTION_CAP] = "";
    size_t pos = 0;
    int toolong = 0, c;
    call->recognised = 1;
    if (kind == DOC_PLAIN)
        append_marker(call); // all references of a plain list are one group
    call->src.pos = 0;
    do {
        c = next_char(&call->src);
        int term = c == '\r' || c == '\n' || c == END_MARK;
        if (pos < LINE_CAP)
            line[pos++] = term ? '\0' : (char)c;
        else if (!term || line[LINE_CAP - 1] != '\0')
            toolong = 1; // a terminator after a terminator loses nothing
        if (c == END_MARK && call->src.cut)
            break; // the line the cut ends in may be a different reference
        if (c == '\n' || c == END_MARK) {
            if (toolong)
                gui_logtext("Line too long in redirection document, dropped!\n");
            else if (kind == DOC_REFLIST)
                reflist_line(call, section, line);
            else
                plain_line(call, line);
            pos = 0;
            toolong = 0;
        }
    } while (c != END_MARK);
}

// ---- sources and the nested run -------------------------------------------

// The first REDIRECT_DOCUMENT_CAP bytes of the file in a block, or null
// (no file, empty, not a regular file, unreadable, or no memory); *cut
// says whether the file goes on past them. A video named by mistake is
// thus read no further than a document could reach.
static uint8_t *load_file(const char *path, uint32_t *size, int *cut)
{
    FILE *f = fopen(path, "rb");
    uint8_t *block = nullptr;
    struct stat st;
    *size = 0;
    *cut = 0;
    if (!f)
        return nullptr;
    // One byte more than is kept tells whether the file goes on.
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode))
        block = (uint8_t *)malloc(REDIRECT_DOCUMENT_CAP + 1);
    if (block) {
        size_t got = fread(block, 1, REDIRECT_DOCUMENT_CAP + 1, f);
        if (got == 0) {
            free(block);
            block = nullptr;
        }
        *cut = got > REDIRECT_DOCUMENT_CAP;
        *size = (uint32_t)(*cut ? (size_t)REDIRECT_DOCUMENT_CAP : got);
    }
    fclose(f);
    return block;
}

// Documents may name documents, and one may lead back to itself or name
// its server many times over; each level holds a driver run with its
// buffers, so the depth is bounded, and the breadth by the run's budget.
static int run_nested(redirect_call *call, const redirect_scope *inner)
{
    if (inner->depth > REDIRECT_MAX_DEPTH) {
        gui_criticalerror("Redirection documents nested too deeply (%d levels), not followed!\n",
                          (int)REDIRECT_MAX_DEPTH);
        return NESTED_REFUSED;
    }
    if (inner->budget->documents >= REDIRECT_MAX_DOCUMENTS) {
        budget_exhausted(inner->budget);
        return NESTED_REFUSED;
    }
    if (!runner)
        return -1;
    inner->budget->documents++;
    inner->budget->references += call->refcount;
    return runner(call->argc, call->argv, inner);
}

int redirect_run_with(const char *path, const uint8_t *buffer, uint32_t size,
                      const redirect_options *carried, const redirect_scope *from,
                      int *nested_status)
{
    uint8_t *block = nullptr;
    int from_server = buffer != nullptr, cut = 0;
    if (path && !buffer && !is_stream_url(path)) {
        block = load_file(path, &size, &cut);
        buffer = block;
    }
    if (!buffer || size == 0) {
        free(block);
        *nested_status = -1;
        return 0;
    }

    redirect_budget own = {};
    const redirect_scope alone = {&own, 0, nullptr, 0};
    if (!from)
        from = &alone;
    redirect_scope inner = *from;
    inner.depth = from->depth + 1;
    if (from_server && !inner.origin_host)
        inner.origin_host = "";

    // A UTF-8 byte order mark, which editors put before a metafile's text,
    // is no part of the document.
    if (size >= 3 && buffer[0] == 0xEF && buffer[1] == 0xBB && buffer[2] == 0xBF) {
        buffer += 3;
        size -= 3;
    }
    redirect_call call = {};
    call.src.data = buffer;
    call.src.len = size;
    call.src.cut = cut;
    call.from_server = from_server;
    call.budget = from->budget;
    vector_start(&call, carried);

    int kind = scan_markup(&call);
    if (kind != DOC_MARKUP)
        scan_lines(&call, kind);
    free(block); // the entries are copies in call.text
    if (cut && call.recognised)
        gui_logtext("Redirection document longer than %d bytes, the rest is ignored!\n",
                    (int)REDIRECT_DOCUMENT_CAP);

    *nested_status = call.refcount >= 1 ? run_nested(&call, &inner) : -1;
    return call.recognised;
}

int redirect_run(const char *path, const uint8_t *buffer, uint32_t size,
                 int32_t maxms, uint16_t port, const redirect_scope *from,
                 int *nested_status)
{
    redirect_options carried = {maxms, port, nullptr, nullptr};
    return redirect_run_with(path, buffer, size, &carried, from, nested_status);
}

int parse_redirection(const char *path, const uint8_t *buffer, uint32_t size,
                      int32_t maxms, uint16_t port)
{
    int nested_status;
    return redirect_run(path, buffer, size, maxms, port, nullptr, &nested_status);
}
