// The generator's main: reads the options, creates the output exclusively and
// hands it to the writer of the recording's protocol family.
//
// marathon_gen writes a synthetic marathon recording, one demo file that
// runs through several levels, for trying out and measuring vorlan.
//
//   marathon_gen [--protocol 15|666|999|3503|3504 | --protocols LIST] [--flags F]
//                [--levels N] [--seed N] [--size BYTES [--level-size BYTES]] [--baselines N]
//                [--level-start plain|banner] [--scaled] [--rerelease]
//                [--last-block BYTES] [--extend-bytes] [--client-program]
//                [--mid-level] [--events] [--empty-blocks] [--client-records]
//                [--engine-codes] [--zero-tail BYTES] <output>
//
// Without --size it writes a small recording of N levels (default 5) that
// holds every kind of text the conversion looks at, written as a game server
// sends it so that the game plays it to its end. With --size it writes a
// recording of about that many bytes made mostly of frames of play, with a
// level start every few megabytes, or with --level-size every half to one
// and a half times that many bytes. Under protocol 999 every server-info
// carries the flags word F (default 0x82), which sets the sizes of the
// coordinates and angles of the messages after it. --baselines adds that many
// entities announced by extended baselines (code 42) of varied entity numbers
// and flags to each level's sign-on (666 and 999). --level-start banner opens
// each level's first block with a banner print, the command
// "cl_serverextension_download 2\n" and an empty command before the
// server-info, as servers of one engine family write it. --protocols gives
// the protocol of each level in turn (e.g. 666,999,15, repeated as needed; a
// 999 may carry its own flags word, 999:0x14), as a server switches it at a
// level start. --scaled gives entity updates a scale under 666 too (as under
// 999), --rerelease adds what games for the re-release send under every
// protocol (code 56, a sound played to one player, and code 52, an
// achievement), and --last-block pads each level's last block, the one with
// its reconnect, to that many bytes. Protocols 3503 and 3504 (alone, or in a
// list with 15) give levels as the other engine family's servers send them,
// with every code and every entity-frame bit of its protocol and no
// "reconnect\n"; its 15 levels, and --extend-bytes with 15 alone, have
// entity updates with extend bytes; --client-program adds a game's client
// program: its download blocks first, its entities (code 58) and a temporary
// entity of the game's own type in frames. 15+, 666+ and 999+ in --protocols
// give levels of the extended dialect (a server's protocol extensions on):
// a server-info with prefixed extension words (the second word 0x28, or the
// one after the '+'), every code and delta bit the words allow, the "cmd
// pext\n" block before the first; plain levels may stand between them;
// --mid-level starts the recording with the server-info a recorder rebuilds
// mid-level, --events adds the first word and voice, codes 83 and 84.
// --empty-blocks, --client-records, --engine-codes and --zero-tail add what
// one engine writes and the games play (blocks of length 0, records of the
// client's own, sounds and codes of 666 under 15, scales under 666) and what
// a power cut leaves (zeros after the last block) to a small recording; all
// but --engine-codes to the other family's too. The same arguments always
// give the same bytes. The output is never written over.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

#include "marathon_gen.h"

using namespace marathon_gen;

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "marathon_gen: error: %s\n", message.c_str());
    return 1;
}

// Created exclusively: an existing file, or a link, is never written over.
FILE* create_exclusively(const char* path) {
    errno = 0;
#ifdef _WIN32
    // The Windows C runtime's fopen ignores the "x"; _O_EXCL does not.
    const int descriptor = _open(path, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    return descriptor < 0 ? nullptr : _fdopen(descriptor, "wb");
#else
    return std::fopen(path, "wbx");
#endif
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        }
    }
    arguments parsed;
    if (const std::string problem = parse(argc, argv, parsed); !problem.empty()) return fail(problem);

    FILE* out = create_exclusively(parsed.output);
    if (!out) {
        if (errno == EEXIST) return fail(std::string(parsed.output) + " exists");
        return fail(std::string("cannot create ") + parsed.output + ": " + std::strerror(errno));
    }
    bool written = false;
    {
        const level_protocol& first = parsed.protocols.front();
        recording_writer writer(out, first.protocol, first.flags_999, parsed.seed, parsed.extras);
        writer.cdtrack_line(parsed.size != 0 ? 2 : 1);
        if (parsed.extended)
            write_extended(writer, parsed.protocols, parsed.levels, parsed.mid_level, parsed.events);
        else if (parsed.family_3504)
            write_family_3504(writer, parsed.protocols, parsed.levels, parsed.client_program);
        else if (parsed.size != 0)
            write_large(writer, parsed.protocols, parsed.size, parsed.level_size, parsed.banner);
        else
            write_small(writer, parsed.protocols, parsed.levels, parsed.extra_baselines, parsed.banner);
        written = writer.flush();
    }
    written = std::fclose(out) == 0 && written;
    if (!written) {
        std::remove(parsed.output);
        return fail(std::string("cannot write ") + parsed.output);
    }
    return 0;
}
