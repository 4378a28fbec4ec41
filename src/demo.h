// The demo file library: a recorded demo held in memory as plain linked
// records, read from and written to the demo file format.
//
// Conventions of every operation here:
//   - records are created zero-filled and joined by raw next/prev pointers;
//     the owner of a list holds only its first element;
//   - results are integer statuses (demo_status); produced objects come back
//     through an out-parameter that is written only on success;
//   - the library prints nothing and lets no exception escape; running out of
//     memory is DEMO_NO_MEMORY with everything released.
//
// Memory. A loaded recording is millions of records and payloads, so the
// library keeps them in memory of its own rather than one heap allocation
// each:
//   - every demo_message and demo_block comes from a pool of records of its
//     size: `new demo_message{}` and `delete message` anywhere (callers and
//     tests included) go through the pool, by the records' own operator new
//     and delete;
//   - every payload (demo_message::data) comes from demo_allocate and goes
//     back with demo_release; the library releases payloads that way, so a
//     payload made with anything else must never be handed to it;
//   - both take large chunks from the system; once all a chunk held is
//     released it is kept for reuse, up to DEMO_KEPT_MEMORY bytes of such
//     chunks, and goes back to the system beyond that (each pool keeps the
//     chunk it is filling), so that a program that releases one demo or
//     part of one and then reads more takes no new memory for it;
//   - this memory, demo_write's output batch and the names of the files it
//     has pending are the library's only state shared between calls, and
//     none is locked: the library is meant for one thread at a time. A
//     demo_read with DEMO_READ_BLOCK_VIEWS makes no records, payloads or
//     output, so it may run on a thread of its own beside one thread that
//     uses the rest (the tool reads ahead that way); so may a demo_write,
//     which allocates nothing (the tool stores on a third thread), as long as
//     no other demo_write runs and nothing it writes is changed or released
//     meanwhile. DEMO_READ_HELPERS starts threads of the library's own,
//     which end before demo_read returns.
// The hooks the tests steer this memory with are in demo_testing.h, which is
// not part of the installed interface.
//
// The header is a C interface: it compiles as C99 and as C++, and its
// functions have C linkage. C++ callers get the records' own operator new and
// delete besides (below).
//
// A demo file is a cd-track line (at most six characters, each a decimal digit
// or '-', then '\n') followed by blocks up to the end of the file. A block is
// four little-endian 32-bit words (length, then three view-angle words) and
// `length` bytes of messages; 0 <= length <= 65536 when read (64000 under the
// extended dialect, below; a block of 0 bytes holds no message). A length
// word with bit 31 set opens a record of what the client sent instead
// (DEMO_BLOCK_CLIENT): its low 31 bits are the count of its bytes after the
// angles, at most 65536 when read.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
#include <new>
#endif

// The version of this header, and of the library it declares: demo_version()
// gives the library's own, which a program may compare with the header's.
#define VORLAN_DEMO_VERSION_MAJOR 0
#define VORLAN_DEMO_VERSION_MINOR 4
#define VORLAN_DEMO_VERSION "0.4"

// The library's functions are the only names its shared library exports.
#if defined(__GNUC__) && !defined(_WIN32)
#define DEMO_EXPORT __attribute__((visibility("default")))
#else
#define DEMO_EXPORT
#endif

// The records cannot be derived from in C++: the pools hold records of
// exactly their sizes.
#ifdef __cplusplus
#define DEMO_FINAL final
#else
#define DEMO_FINAL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct demo_message demo_message;
typedef struct demo_block demo_block;
typedef struct demo demo;
typedef struct demo_option demo_option;
typedef struct demo_block_receiver demo_block_receiver;
typedef struct demo_block_view demo_block_view;
typedef struct demo_block_view_receiver demo_block_view_receiver;
typedef struct demo_recorded_blocks demo_recorded_blocks;

// Emptied chunks of the library's memory kept for reuse, at most (see above).
#define DEMO_KEPT_MEMORY ((size_t)64 << 20)

// One message: its code byte and exactly `size` payload bytes as they stood
// in the file after the code byte. `data` may be null when `size` is 0.
// Final, as demo_block: the pools hold records of exactly these two sizes.
struct demo_message DEMO_FINAL {
    uint32_t size;
    int32_t type;
    uint8_t* data;
    demo_message* next;
    demo_message* prev;

#ifdef __cplusplus
    // From the library's pool of messages; the plain form throws
    // std::bad_alloc, the nothrow form gives null. (In C, records come from
    // the library's own calls, demo_read and demo_block_records.)
    DEMO_EXPORT static void* operator new(size_t size);
    DEMO_EXPORT static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    DEMO_EXPORT static void operator delete(void* record) noexcept;
    DEMO_EXPORT static void operator delete(void* record, const std::nothrow_t&) noexcept;
#endif
};

// What a block holds (demo_block::kind, demo_block_view::kind).
enum demo_block_kind {
    // The server's messages: the block's messages, none when its length is 0.
    DEMO_BLOCK_MESSAGES = 0,
    // A record of what the client sent, which some servers write into the
    // demos they make of a client: never read for messages, never edited,
    // and the games skip it in playback. Its `length` bytes, as recorded, are
    // the `data` of its one message (none when `length` is 0), whose type is
    // MSG_CLIENT_RECORD; it is written back with bit 31 of its length word.
    DEMO_BLOCK_CLIENT = 1,
};

// One block. Invariant: `length` equals the sum of 1 + size over `messages`
// (of a client record: the size of its message). `angles` are carried bit
// for bit and never interpreted. `kind` is 0 (DEMO_BLOCK_MESSAGES) in a
// block created zero-filled.
struct demo_block DEMO_FINAL {
    uint32_t length;
    uint32_t angles[3];
    demo_message* messages;
    demo_block* next;
    demo_block* prev;
    uint32_t kind;  // demo_block_kind

#ifdef __cplusplus
    // From the library's pool of blocks, as for demo_message.
    DEMO_EXPORT static void* operator new(size_t size);
    DEMO_EXPORT static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    DEMO_EXPORT static void operator delete(void* record) noexcept;
    DEMO_EXPORT static void operator delete(void* record, const std::nothrow_t&) noexcept;
#endif
};

// One loaded demo. `protocol` is 0 when the file carries no version or
// server-info message, else the first one's protocol: 15, 666, 999, 3503 or
// 3504. A recording may change protocol between levels; each level's own is
// that of its server-info.
struct demo {
    int32_t protocol;
    int32_t cdtrack;
    demo_block* blocks;
};

// Option tags of demo_read and demo_write.
enum demo_option_tag {
    DEMO_READ_PATH = 100,        // value: const char*, file to open for reading
    DEMO_READ_FILE = 101,        // value: FILE*, the caller keeps it
    DEMO_READ_PROGRESS = 102,    // value: demo_progress_callback, or null
    DEMO_READ_BLOCKS = 103,      // value: const demo_block_receiver*, or null
    DEMO_READ_TO_LAST_WHOLE_BLOCK = 104,  // value: uint32_t* for the bytes left out, or null (off)
    DEMO_READ_BLOCK_VIEWS = 105,  // value: const demo_block_view_receiver*, or null
    DEMO_READ_HELPERS = 106,     // value: const uint32_t*, threads that walk views ahead, or null (none)
    DEMO_WRITE_PATH = 200,       // value: const char*, file to create
    DEMO_WRITE_FILE = 201,       // value: FILE*, the caller keeps it
    DEMO_WRITE_OVERWRITE = 202,  // value ignored: replace an existing file
    DEMO_WRITE_RECORDED = 203,   // value: const demo_recorded_blocks*, or null
    DEMO_OPTIONS_END = 800,      // value ignored: ends the list
};

// One entry of an option list; a list is an array ended by DEMO_OPTIONS_END.
struct demo_option {
    int32_t tag;
    const void* value;
};

// Called by demo_read with the byte offset just past a block, once every
// 2162 blocks; an offset past 2^31 - 1 is given as 2^31 - 1.
typedef void (*demo_progress_callback)(int32_t offset);

// Wraps a progress callback as an option value. ISO C and C++ have no cast
// between function and data pointers; on the systems the library runs on
// both are one word, copied as it is.
static inline const void* demo_progress_option(demo_progress_callback callback) {
    const void* value = NULL;
    memcpy(&value, &callback, sizeof value);
    return value;
}

// Takes the blocks of a demo as demo_read reads them (DEMO_READ_BLOCKS), so
// that a caller can work on a recording while it is read and release what
// it is done with: `take` is called once per block, in file order, right
// after the block is read, with the protocol in force after that block (0
// while no version or server-info message has come) and `context`. The block
// (its messages complete, its next and prev null) is the callee's from then
// on, also when the read fails later; it is not linked into the demo.
struct demo_block_receiver {
    void (*take)(demo_block* block, int32_t protocol, void* context);
    void* context;
};

// A block as the reader found it, without records (DEMO_READ_BLOCK_VIEWS):
// its header and messages as bytes, and where each message starts, found by
// the same grammar that sizes the records. `bytes` are the block as
// demo_write writes the records demo_read would make of it: 16 bytes of
// header (length and angles, little-endian), then `length` bytes of
// messages, a code byte each and its payload. They are the file's bytes but
// where a text or a server-info entry reached its limit and its record got
// a zero the file does not hold.
//
// A block of length 0 has no message (`count` 0). A client record
// (`kind` DEMO_BLOCK_CLIENT) has none either: its `bytes` are its header as
// recorded, bit 31 of the length word set, and its `length` bytes; `length`
// is their count.
struct demo_block_view {
    uint32_t length;
    uint32_t angles[3];
    const uint8_t* bytes;
    const uint32_t* starts;  // `count` offsets of the code bytes, from the first message's
    uint32_t count;          // 0 for a block of length 0 and a client record
    uint32_t texts;          // how many are texts or server-infos (their payloads are read for their contents)
    uint32_t kind;           // demo_block_kind
};

// Takes each block of a demo as a view, in file order, right after it is
// read, with the demo's protocol as known after that block and `context`.
// The view and its bytes are valid only during the call, and nothing of the
// block stays with the library. A status other than DEMO_OK ends demo_read
// with that status.
struct demo_block_view_receiver {
    int (*take)(const demo_block_view* block, int32_t protocol, void* context);
    void* context;
};

// The records of a viewed block: a new block, its messages and payloads
// made from the view's bytes, which the caller releases as those demo_read
// makes. DEMO_OK or DEMO_NO_MEMORY (nothing then stays allocated).
DEMO_EXPORT int demo_block_records(const demo_block_view* view, demo_block** result);

// Blocks that demo_write writes as bytes kept by the caller
// (DEMO_WRITE_RECORDED): asked for each block of length 0 without messages
// (of kind DEMO_BLOCK_MESSAGES), `bytes_for` gives the bytes to write in its
// place (whole blocks, headers included, written as they are) and their
// count, or null for none: the block is then written as it is, an empty
// block.
struct demo_recorded_blocks {
    const uint8_t* (*bytes_for)(const demo_block* block, size_t* size, void* context);
    void* context;
};

// Results of the library's operations; demo_error gives their texts.
enum demo_status {
    DEMO_OK = 0,                // "no error"
    DEMO_CANNOT_OPEN = 1,       // "cannot open file"
    // 2 is never returned     // "unknown demo error"
    DEMO_CORRUPT = 3,           // "corrupt demo"
    DEMO_EXISTS = 4,            // "demo file exists"
    DEMO_WRITE_FAILED = 5,      // "cannot write demo data to file"
    DEMO_UNKNOWN_PROTOCOL = 6,  // "demo has unknown protocol"
    DEMO_UNEXPECTED_END = 7,    // "demo file ended unexpectedly"
    DEMO_BAD_PARAMETERS = 8,    // "invalid parameters supplied"
    DEMO_NO_MEMORY = 9,         // "memory allocation failed"
};

// Message codes. The payload length of each follows from the code, the
// protocol and, for some, flag or subtype bytes at the start of the payload.
// Under 15, 666 and 999, codes 35, 36, 38, 39 and 45 to 127 but 52 and 56
// are rejected; 37, 40 to 44, 52 and 56 read alike under all three (but
// for the sound's flag 0x20, two bytes under 15 only). Under 3503 and 3504, codes 0, 21, 38 to 49 and 63
// to 127 are rejected, and 52 and 56 have layouts of their own. 128 to 255
// are all MSG_FLAG_CODED; under 15 and 3503/3504 bit 15 of their flags
// brings a third flag byte and bit 23 a fourth. The extended dialect of 15,
// 666 and 999 (below) rejects code 0, reads 37 and 40 to 44 under 15 too,
// and adds codes 51, 54, 60 to 62, 66, 78, 79 and 83 to 86 as its extension
// words allow.
enum demo_message_code {
    MSG_CODE_0 = 0,
    MSG_NOP = 1,
    MSG_CODE_2 = 2,
    MSG_CODE_3 = 3,
    MSG_VERSION = 4,  // 4 bytes: the protocol number
    MSG_CODE_5 = 5,
    MSG_FLAGGED_6 = 6,
    MSG_CODE_7 = 7,
    MSG_PRINT = 8,    // text
    MSG_COMMAND = 9,  // text: a console command
    MSG_CODE_10 = 10,
    MSG_SERVER_INFO = 11,  // the head (below), then the level title and two lists, each text zero-ended
    MSG_BYTE_TEXT_12 = 12,
    MSG_BYTE_TEXT_13 = 13,
    MSG_CODE_14 = 14,
    MSG_FLAG_WORD = 15,
    MSG_CODE_16 = 16,
    MSG_CODE_17 = 17,
    MSG_CODE_18 = 18,
    MSG_CODE_19 = 19,
    MSG_CODE_20 = 20,
    MSG_CODE_21 = 21,
    MSG_CODE_22 = 22,
    MSG_SUBTYPED = 23,
    MSG_CODE_24 = 24,
    MSG_CODE_25 = 25,
    MSG_SCREEN_TEXT = 26,  // text
    MSG_CODE_27 = 27,
    MSG_CODE_28 = 28,
    MSG_CODE_29 = 29,
    MSG_CODE_30 = 30,
    MSG_TEXT_31 = 31,
    MSG_CODE_32 = 32,
    MSG_CODE_33 = 33,
    MSG_TEXT_34 = 34,
    MSG_TEXT_37 = 37,
    MSG_CODE_40 = 40,
    MSG_CODE_41 = 41,
    MSG_FLAGGED_42 = 42,
    MSG_FLAGGED_43 = 43,
    MSG_CODE_44 = 44,
    MSG_DOWNLOAD_DATA = 50,    // 3503, 3504: a 4-byte offset, a 16-bit count, that many bytes of a file
    MSG_TEXT_52 = 52,          // text: an achievement's name (15, 666, 999)
    MSG_FLAGGED_56 = 56,       // a flag byte, then a sound number of 1 byte, or 2 when the flag byte has 0x10 (15, 666, 999)
    MSG_ENTITY_FRAME = 57,     // 3503, 3504: entity updates, each sized by its own bits
    MSG_CLIENT_ENTITIES = 58,  // 3503, 3504: the rest of the block (see below)
    MSG_FLAG_CODED = 128,
    MSG_CLIENT_RECORD = -1,  // the bytes of a client record (DEMO_BLOCK_CLIENT): no code of the server's
};

// Under protocols 3503 and 3504 two messages do not tell where they end: the
// entities of a game's client program (MSG_CLIENT_ENTITIES), whose updates
// only that program reads, and a temporary entity (MSG_SUBTYPED) of a type
// that only a game's client program knows. Each takes the rest of its block:
// its payload is every byte after its code byte up to the block's end, as
// recorded, whatever messages the server put there after it (entity and
// stat data, which no edit of this tool touches). Such a message is kept
// byte for byte and never edited.

// The protocols a demo may carry. Each server-info carries its own number,
// which decides for itself and for every message after it up to the next
// server-info or version message; a version message sets the protocol for
// the messages after it. 999 is 666 with sizes of coordinates and angles of
// its own: each server-info of protocol 999 carries a flags word that sets
// them for the messages after it (2-byte coordinates and 1-byte angles, as
// under 15 and 666, until the first one); it also counts a scale byte in
// extended baselines and statics. A server-info of another protocol number,
// or a flags word with bit 31 set, is DEMO_UNKNOWN_PROTOCOL, as is a first
// version message of another number; a later version message of another
// number changes nothing. Before the first server-info or version message
// the messages read as under 15, and so does download data (MSG_DOWNLOAD_DATA),
// in which a game's client program may come ahead of everything.
#define DEMO_PROTOCOL_15 15
#define DEMO_PROTOCOL_666 666
#define DEMO_PROTOCOL_999 999
// The protocols of the other engine family: coordinates of 4 bytes and
// angles of 2 outside the entity frame, its own sounds, client data,
// temporary entities and codes 35 to 37 and 50 to 62. 3503 is 3504 with a
// shorter entity frame head. A recording may change between 15, 666, 999,
// 3503 and 3504 at any server-info.
#define DEMO_PROTOCOL_3503 3503
#define DEMO_PROTOCOL_3504 3504

// A server-info payload opens with the protocol number and two carried
// bytes; in a server-info of protocol 999 its flags word (32-bit
// little-endian) stands between them. After this head: the level title (a
// zero-ended text, empty for a level without one), then the list of model
// names, the map file first ("maps/start.bsp"), and the list of sound names,
// each entry zero-ended and each list ended by an empty entry.
// demo_level_name reads the level's name from them.
#define DEMO_SERVER_INFO_HEAD ((size_t)6)
#define DEMO_SERVER_INFO_HEAD_999 ((size_t)10)

// The head of a server-info payload without prefixes whose own protocol
// number (its first four bytes) is `protocol`: each server-info's number
// decides, whatever protocol the messages before it were read under. A
// server-info of the extended dialect (below) has a head of its own:
// demo_server_info_head_of reads every form.
static inline size_t demo_server_info_head(int32_t protocol) {
    return protocol == DEMO_PROTOCOL_999 ? DEMO_SERVER_INFO_HEAD_999 : DEMO_SERVER_INFO_HEAD;
}

// The extended dialect of 15, 666 and 999 (a server's protocol extensions
// on): a server-info may open with prefixes before its protocol number, each
// a 4-byte magic and a 4-byte extension word, in any order and number (the
// last value of each word counts); the number after them must then be 15, 666
// or 999. The words of the last server-info, with its protocol and flags,
// decide the grammar of every message after it up to the next server-info
// (one without a prefix turns the extensions off); a version message changes
// the protocol only. Bits of the second word: 0x01 (nothing a recording
// holds), 0x02 (code 84, voice), 0x08 (replacement deltas: codes 21, 51, 66,
// 78, 79 and 86, 3-byte entity numbers, more sound bits), 0x20 (a game
// folder string in the server-info, a short in codes 7 and 86); any bit
// allows code 54. The first word's only bit, 0x40000000, allows code 83,
// which takes the rest of its block as MSG_CLIENT_ENTITIES does. Other bits
// are DEMO_UNKNOWN_PROTOCOL; a code the bits do not allow, a count of
// players outside 1 to 16, and a block longer than 64000 bytes while the
// dialect holds, are DEMO_CORRUPT.
#define DEMO_EXTENSIONS_MAGIC ((uint32_t)0x58455446)    /* the bytes 46 54 45 58: the first word follows */
#define DEMO_EXTENSIONS_2_MAGIC ((uint32_t)0x32455446)  /* the bytes 46 54 45 32: the second word follows */
#define DEMO_EXTENSIONS_KNOWN ((uint32_t)0x40000000)    /* the first word's bits */
#define DEMO_EXTENSIONS_2_KNOWN ((uint32_t)0x2B)        /* the second word's bits */
#define DEMO_EXTENSION_GAME_FOLDER ((uint32_t)0x20)     /* of the second word */

// What the head of a server-info payload holds: under the dialect its
// prefixes, then the protocol number, under 999 the flags word, with the
// second word's bit 0x20 the game folder string, then two carried bytes
// (max clients and game type); the two lists follow it.
typedef struct demo_server_info_head_fields {
    size_t size;              // the head's bytes; 0 when the payload does not hold it whole
    int32_t protocol;         // the number after the prefixes
    uint32_t flags_999;       // under 999, else 0
    uint32_t extensions[2];   // the first and second extension words, 0 without their prefix
    bool extended;            // whether a prefix opened it (the dialect)
} demo_server_info_head_fields;

// The head of the server-info payload of `size` bytes at `payload`: the one
// reading of it, for the reader and every caller that looks inside a
// server-info (its level name, its protocol).
DEMO_EXPORT demo_server_info_head_fields demo_server_info_head_of(const uint8_t* payload, size_t size);

// Loads a whole demo file. Options: exactly one of DEMO_READ_PATH or
// DEMO_READ_FILE, and optionally DEMO_READ_PROGRESS, DEMO_READ_BLOCKS or
// DEMO_READ_BLOCK_VIEWS, DEMO_READ_TO_LAST_WHOLE_BLOCK and DEMO_READ_HELPERS
// (below). On
// DEMO_OK `*result` receives a new demo that the caller releases with
// demo_free; with a block or view receiver its `blocks` is null, the blocks
// having gone to the receiver. With a view receiver a caller's stream may be
// read up to the end of a block that fails. On any other status `*result` is untouched and
// nothing stays allocated but the blocks handed to a receiver.
// Statuses: DEMO_BAD_PARAMETERS (null list or result, unknown tag, a second
// file, a path that cannot be opened or names a folder), DEMO_CANNOT_OPEN (no file named),
// DEMO_CORRUPT, DEMO_UNKNOWN_PROTOCOL, DEMO_UNEXPECTED_END (the file ends
// early, or a read fails anywhere, between blocks too), DEMO_NO_MEMORY.
// A file opened by name is read in large runs and closed before returning; a
// stream given with DEMO_READ_FILE is read no further than the bytes it
// takes, and stays open, positioned just past the last byte read.
//
// DEMO_READ_TO_LAST_WHOLE_BLOCK reads a recording cut short, as a crash
// leaves it, up to its tear: when the file ends inside a block after at
// least one whole block, the demo ends with the last whole block (and has
// the protocol known after it), and DEMO_OK comes with the count of bytes
// after it (the torn block's, all of them read) in the option's uint32_t;
// else that count is 0. Only a true end of the file inside a block is a tear:
//   - a block whose length word is in range and whose bytes, as far as the
//     file holds them, are sound messages is torn when the file ends before
//     the end its length sets (inside its header or its messages);
//   - a file that ends in zeros (as a file system leaves one whose size
//     reached the disk before its data) is torn at the start of the block
//     whose last message's code, 0, those zeros begin at or run through
//     (no server sends code 0); the same holds for such blocks, with empty
//     blocks of zeros among them, before a torn block or the file's end,
//     for read as if the file ended before that, it would end in their
//     zeros. Without the option such a file is DEMO_UNEXPECTED_END, whole
//     blocks or not. Zeros that begin at a block's start are empty blocks,
//     kept but for a last piece;
//   - the same failures as without the option remain: an end inside the
//     cd-track line or the first block (DEMO_UNEXPECTED_END), a read error
//     (DEMO_UNEXPECTED_END), a damaged block even the last (DEMO_CORRUPT,
//     DEMO_UNKNOWN_PROTOCOL); and a block that the file holds whole by its
//     length while its messages run on past it into the end is damaged,
//     DEMO_CORRUPT, where without the option the read ends unexpectedly.
// The count is written only on DEMO_OK; a null value leaves the option off.
//
// DEMO_READ_HELPERS, with DEMO_READ_BLOCK_VIEWS and a file opened by
// DEMO_READ_PATH, has up to the option's count of helper threads (at most 16;
// null or 0 for none, and ignored for a caller's stream) walk the blocks the
// window holds ahead of the block being handed over; a helper with nothing
// to walk sleeps. The views, their order,
// the protocol given with each, the statuses and the bytes left out are
// those of the same read without helpers; the receiver is still called on
// the calling thread alone. Starting the helpers may fail with
// DEMO_NO_MEMORY; a system that gives fewer threads gets fewer helpers.
DEMO_EXPORT int demo_read(const demo_option* options, demo** result);

// Stores a demo in the demo file format. Options: exactly one of
// DEMO_WRITE_PATH or DEMO_WRITE_FILE, DEMO_WRITE_OVERWRITE any number of
// times, and optionally DEMO_WRITE_RECORDED. A file by name appears whole or not at all: it is written beside
// its name, flushed to the disk and closed, and only then takes the name;
// on any failure nothing of it is left. Without DEMO_WRITE_OVERWRITE an
// existing name is never replaced or followed: anything at the name gives
// DEMO_EXISTS and is left as it was. With it, a regular file at the name is
// replaced in one step, so that a failure leaves it as it was; anything else
// there (a device, a FIFO, a link) is written to in place. A caller's stream
// is written forward from its position, flushed, and left open just past the
// bytes written. A block of length 0 without messages is written as it is,
// 16 bytes (unless DEMO_WRITE_RECORDED gives bytes for it); one of length 0
// that has messages is left out. A client record is written as recorded.
// Statuses: DEMO_BAD_PARAMETERS (bad list, null demo), DEMO_EXISTS,
// DEMO_CANNOT_OPEN, DEMO_WRITE_FAILED, DEMO_CORRUPT (a code outside 0-255, a
// block without messages whose length is not 0, messages that do not fill
// the block's length, or a client record longer than 2^31 - 1 bytes or with
// messages of another type;
// in a caller's stream what came before stays written).
DEMO_EXPORT int demo_write(const demo_option* options, const demo* source);

// Releases every block, message and payload of a demo, then the record.
// Null is accepted. Always DEMO_OK.
DEMO_EXPORT int demo_free(demo* source);

// Releases every block, message and payload and sets `blocks` to null; the
// record, its protocol and its cdtrack stay. Null is accepted. Always DEMO_OK.
DEMO_EXPORT int demo_free_data(demo* source);

// The constant text of a status; "unknown demo error" for any other value.
DEMO_EXPORT const char* demo_error(int status);

// The library's version text, "0.4": VORLAN_DEMO_VERSION of the header it
// was built with.
DEMO_EXPORT const char* demo_version(void);

// The level name in a server-info message, as the tool names the level: the
// base name of the map file, which is the first entry of the second list
// (after the level title): "maps/start.bsp" gives "start" (the entry less its
// first five characters, up to its first '.'). The lists are found behind the
// head that the server-info's own protocol number gives
// (demo_server_info_head), so under every protocol the reader knows. `*name`
// receives where the name starts inside the payload (it is not zero-ended)
// and `*length` its length; a payload that ends before the entry is whole,
// or an entry shorter than five characters, gives the empty name (length 0).
// The tool's archive entry for the level is "<name>.dem", the name made of
// letters, digits, '_' and '-' (any other character becomes '_'), at most 50
// characters, and numbered from 2 on when an earlier level took it
// ("start", "start2", ...). Statuses: DEMO_OK, DEMO_BAD_PARAMETERS (a null
// argument, or a message other than MSG_SERVER_INFO).
DEMO_EXPORT int demo_level_name(const demo_message* server_info, const char** name, size_t* length);

// Payload memory: `size` bytes of library memory, not initialised, for a
// message's data; null when memory ran out, and null for a size of 0 (a
// message of size 0 needs no data) or one larger than PTRDIFF_MAX. Released with demo_release.
DEMO_EXPORT uint8_t* demo_allocate(size_t size);

// Gives back a payload from demo_allocate. Null is accepted.
DEMO_EXPORT void demo_release(uint8_t* payload);

#ifdef __cplusplus
}
#endif
