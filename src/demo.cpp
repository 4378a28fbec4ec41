#include "demo.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

// --- platform --------------------------------------------------------------
// Everything that differs between Windows and POSIX systems, in one place:
// the names of the stream calls that skip the stream's lock (the library
// reads and writes one stream from one thread), and the exclusive create.

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

namespace {

#ifdef _WIN32
int stream_getc(FILE* file) { return _getc_nolock(file); }
#if __MSVCRT_VERSION__ >= 0x800
size_t stream_read(void* bytes, size_t count, FILE* file) { return _fread_nolock(bytes, 1, count, file); }
size_t stream_write(const void* bytes, size_t count, FILE* file) { return _fwrite_nolock(bytes, 1, count, file); }
#else
// The old C runtime has no unlocked runs; these are large requests, so one
// lock each costs nothing that shows.
size_t stream_read(void* bytes, size_t count, FILE* file) { return std::fread(bytes, 1, count, file); }
size_t stream_write(const void* bytes, size_t count, FILE* file) { return std::fwrite(bytes, 1, count, file); }
#endif

// Creates `path` for binary writing only when nothing is at the name. The C
// runtime's fopen ignores the "x" of "wbx", so the create goes through
// _open with _O_EXCL. On failure `error` is EEXIST when something is at the
// name (also a directory or a file that refuses writing), else errno.
FILE* open_exclusive_binary(const char* path, int& error) {
    const int descriptor = _open(path, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (descriptor < 0) {
        error = errno;
        if (error != EEXIST && _access(path, 0) == 0) error = EEXIST;
        return nullptr;
    }
    FILE* file = _fdopen(descriptor, "wb");
    if (!file) {
        error = errno;
        // The file was made by this call a moment ago and is empty.
        _close(descriptor);
        _unlink(path);
    }
    return file;
}
#else
int stream_getc(FILE* file) { return getc_unlocked(file); }
size_t stream_read(void* bytes, size_t count, FILE* file) { return fread_unlocked(bytes, 1, count, file); }
size_t stream_write(const void* bytes, size_t count, FILE* file) { return fwrite_unlocked(bytes, 1, count, file); }

// Creates `path` for binary writing only when nothing is at the name, a
// dangling link included. On failure `error` is errno: EEXIST when something
// is at the name.
FILE* open_exclusive_binary(const char* path, int& error) {
    errno = 0;
    FILE* file = std::fopen(path, "wbx");
    if (!file) error = errno;
    return file;
}
#endif

// --- end of platform -------------------------------------------------------

constexpr uint32_t MAX_BLOCK_LENGTH = 65536;
constexpr size_t SCRATCH_SIZE = 65536;
constexpr size_t STRING_BUFFER_SIZE = 2048;
constexpr size_t MAX_TEXT_CHARACTERS = STRING_BUFFER_SIZE - 1;
constexpr size_t SERVER_INFO_FIXED_BYTES = 6;
constexpr int CDTRACK_COUNTER_START = 7;  // six characters, the seventh fails
constexpr int PROGRESS_INTERVAL = 2160;  // a call after every 2162nd block
constexpr size_t OWN_READ_BUFFER = 1 << 16;  // for files opened by name

// Thrown by the byte source when the file ends or cannot be read; caught by
// the innermost read operation, which is the recovery point and returns
// DEMO_UNEXPECTED_END after its owners have released what it built.
struct unexpected_end {};

void free_messages(demo_message* message) {
    while (message) {
        demo_message* next = message->next;
        delete[] message->data;
        delete message;
        message = next;
    }
}

void free_blocks(demo_block* block) {
    while (block) {
        demo_block* next = block->next;
        free_messages(block->messages);
        delete block;
        block = next;
    }
}

struct message_deleter {
    void operator()(demo_message* message) const { free_messages(message); }
};
struct block_deleter {
    void operator()(demo_block* block) const { free_blocks(block); }
};
struct demo_deleter {
    void operator()(demo* loaded) const { demo_free(loaded); }
};
struct file_closer {
    void operator()(FILE* file) const { std::fclose(file); }
};
using message_owner = std::unique_ptr<demo_message, message_deleter>;
using block_owner = std::unique_ptr<demo_block, block_deleter>;
using demo_owner = std::unique_ptr<demo, demo_deleter>;
using file_owner = std::unique_ptr<FILE, file_closer>;

struct demo_reader {
    FILE* file = nullptr;
    int32_t protocol = 0;
    demo_progress_callback progress = nullptr;
    std::unique_ptr<uint8_t[]> scratch;
    std::unique_ptr<uint8_t[]> string_buffer;
};

std::unique_ptr<demo_reader> make_reader() {
    std::unique_ptr<demo_reader> reader(new (std::nothrow) demo_reader{});
    if (!reader) return nullptr;
    reader->scratch.reset(new (std::nothrow) uint8_t[SCRATCH_SIZE]);
    reader->string_buffer.reset(new (std::nothrow) uint8_t[STRING_BUFFER_SIZE]);
    if (!reader->scratch || !reader->string_buffer) return nullptr;
    return reader;
}

uint32_t load_le32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

void store_le32(uint32_t value, uint8_t* bytes) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

// --- byte source -----------------------------------------------------------

uint8_t read_uint8_t(demo_reader& reader) {
    const int byte = stream_getc(reader.file);
    if (byte == EOF) throw unexpected_end{};
    return static_cast<uint8_t>(byte);
}

// Runs up to this length are taken byte by byte from the stream's buffer,
// which costs less than a read request for the many short payloads of a
// recording.
constexpr size_t SHORT_RUN = 24;

void read_n_uint8_t(demo_reader& reader, size_t count, uint8_t* destination) {
    if (count <= SHORT_RUN) {
        for (size_t i = 0; i < count; ++i) destination[i] = read_uint8_t(reader);
        return;
    }
    if (stream_read(destination, count, reader.file) != count) throw unexpected_end{};
}

uint32_t read_le32(demo_reader& reader) {
    uint8_t bytes[4];
    read_n_uint8_t(reader, sizeof bytes, bytes);
    return load_le32(bytes);
}

// --- message grammar -------------------------------------------------------

enum class payload_rule : uint8_t {
    rejected,
    fixed,
    flag_byte,
    text,
    lead_byte_text,
    server_info,
    flag_word,
    subtyped,
    flag_coded,
};

struct code_rule {
    payload_rule rule = payload_rule::rejected;
    uint8_t fixed_size = 0;
};

constexpr std::array<code_rule, 256> make_rules(bool protocol_666) {
    std::array<code_rule, 256> rules{};
    constexpr int8_t fixed_sizes[35] = {0, 0,  0, 5, 4,  2,  -1, 4, -1, -1, 3,  -1,
                                        -1, -1, 3, -1, 2, 2, 11, 8, 13, 0,  15, -1,
                                        1, 1,  -1, 0, 0, 9,  0,  -1, 2, 0,  -1};
    for (int code = 0; code < 35; ++code)
        if (fixed_sizes[code] >= 0)
            rules[code] = {payload_rule::fixed, static_cast<uint8_t>(fixed_sizes[code])};
    for (int code : {MSG_PRINT, MSG_COMMAND, MSG_SCREEN_TEXT, MSG_TEXT_31, MSG_TEXT_34})
        rules[code] = {payload_rule::text};
    rules[MSG_FLAGGED_6] = {payload_rule::flag_byte};
    rules[MSG_SERVER_INFO] = {payload_rule::server_info};
    rules[MSG_BYTE_TEXT_12] = {payload_rule::lead_byte_text};
    rules[MSG_BYTE_TEXT_13] = {payload_rule::lead_byte_text};
    rules[MSG_FLAG_WORD] = {payload_rule::flag_word};
    rules[MSG_SUBTYPED] = {payload_rule::subtyped};
    if (protocol_666) {
        rules[MSG_TEXT_37] = {payload_rule::text};
        rules[MSG_CODE_40] = {payload_rule::fixed, 0};
        rules[MSG_CODE_41] = {payload_rule::fixed, 6};
        rules[MSG_FLAGGED_42] = {payload_rule::flag_byte};
        rules[MSG_FLAGGED_43] = {payload_rule::flag_byte};
        rules[MSG_CODE_44] = {payload_rule::fixed, 10};
    }
    for (int code = MSG_FLAG_CODED; code < 256; ++code) rules[code] = {payload_rule::flag_coded};
    return rules;
}

constexpr auto RULES_15 = make_rules(false);
constexpr auto RULES_666 = make_rules(true);

constexpr uint32_t FLAG_WORD_MASK_15 = 0x70FF;
constexpr uint32_t FLAG_WORD_MASK_666 = 0x37F70FF;
constexpr uint32_t FLAG_CODED_MASK_15 = 0x7F50;
constexpr uint32_t FLAG_CODED_MASK_666 = 0xF7F50;
constexpr uint32_t FLAG_CODED_WORD_BITS = 0x0E;  // each of these stands for two bytes
constexpr uint32_t SUBTYPES_OF_7_BYTES = 0x0D9F;
constexpr uint32_t SUBTYPES_OF_15_BYTES = 0x2260;
constexpr uint32_t SUBTYPES_OF_9_BYTES = 0x1000;

// Set bits per byte value: flag sizes are summed per message, and a table
// beats the portable popcount where the processor's instruction is not
// assumed.
constexpr std::array<uint8_t, 256> BYTE_BIT_COUNTS = [] {
    std::array<uint8_t, 256> counts{};
    for (unsigned value = 0; value < 256; ++value) counts[value] = static_cast<uint8_t>(std::popcount(value));
    return counts;
}();

int bit_count(uint32_t bits) {
    return BYTE_BIT_COUNTS[bits & 0xFF] + BYTE_BIT_COUNTS[(bits >> 8) & 0xFF] +
           BYTE_BIT_COUNTS[(bits >> 16) & 0xFF] + BYTE_BIT_COUNTS[bits >> 24];
}

// Reads a zero-ended text into `buffer`, stopping after the zero or after
// MAX_TEXT_CHARACTERS characters, whichever comes first (a longer text's rest
// stays in the file). Puts a zero after the characters; returns their count.
size_t read_text(demo_reader& reader, uint8_t* buffer) {
    size_t count = 0;
    while (count < MAX_TEXT_CHARACTERS) {
        const uint8_t byte = read_uint8_t(reader);
        if (byte == 0) break;
        buffer[count++] = byte;
    }
    buffer[count] = 0;
    return count;
}

// Server-info payload: six fixed bytes, then two lists of zero-ended entries,
// each list ended by an empty entry. Gathered in `scratch`, whose end no
// payload may pass.
int read_server_info(demo_reader& reader, size_t& size) {
    uint8_t* scratch = reader.scratch.get();
    uint8_t* piece = reader.string_buffer.get();
    read_n_uint8_t(reader, SERVER_INFO_FIXED_BYTES, scratch);
    size = SERVER_INFO_FIXED_BYTES;
    for (int list = 0; list < 2; ++list) {
        for (;;) {
            const size_t count = read_text(reader, piece);
            if (size + count + 1 > SCRATCH_SIZE) return DEMO_CORRUPT;
            std::memcpy(scratch + size, piece, count + 1);
            size += count + 1;
            if (count == 0) break;
        }
    }
    return DEMO_OK;
}

int read_message(demo_reader& reader, demo_message** result) {
    message_owner message(new (std::nothrow) demo_message{});
    if (!message) return DEMO_NO_MEMORY;
    try {
        const uint8_t code = read_uint8_t(reader);
        message->type = code;
        const bool protocol_666 = reader.protocol == DEMO_PROTOCOL_666;
        const code_rule rule = (protocol_666 ? RULES_666 : RULES_15)[code];

        // Bytes read before the size is known, and where whole gathered
        // payloads (texts, server-info) stand.
        uint8_t lead[4];
        size_t lead_count = 0;
        const uint8_t* gathered = nullptr;
        size_t size = 0;

        switch (rule.rule) {
        case payload_rule::rejected:
            return DEMO_CORRUPT;
        case payload_rule::fixed:
            size = rule.fixed_size;
            break;
        case payload_rule::flag_byte: {
            const uint8_t flags = read_uint8_t(reader);
            lead[lead_count++] = flags;
            if (code == MSG_FLAGGED_6) {
                size = 10 + bit_count(flags & 0x03u) + (protocol_666 ? bit_count(flags & 0x18u) : 0);
            } else {
                size = (code == MSG_FLAGGED_42 ? 16 : 14) + bit_count(flags & 0x07u);
            }
            break;
        }
        case payload_rule::subtyped: {
            const uint8_t subtype = read_uint8_t(reader);
            lead[lead_count++] = subtype;
            if (subtype > 13) return DEMO_CORRUPT;
            const uint32_t bit = 1u << subtype;
            size = (bit & SUBTYPES_OF_7_BYTES) ? 7 : (bit & SUBTYPES_OF_15_BYTES) ? 15 : 9;
            static_assert((SUBTYPES_OF_7_BYTES | SUBTYPES_OF_15_BYTES | SUBTYPES_OF_9_BYTES) == 0x3FFF);
            break;
        }
        case payload_rule::flag_word: {
            lead[lead_count++] = read_uint8_t(reader);
            lead[lead_count++] = read_uint8_t(reader);
            uint32_t flags = lead[0] | uint32_t{lead[1]} << 8;
            size = 14;
            if (protocol_666 && (flags & 0x8000u)) {
                lead[lead_count] = read_uint8_t(reader);
                flags |= uint32_t{lead[lead_count++]} << 16;
                ++size;
                if (flags & 0x800000u) {
                    lead[lead_count] = read_uint8_t(reader);
                    flags |= uint32_t{lead[lead_count++]} << 24;
                    ++size;
                }
            }
            if (flags & 0x80000000u) return DEMO_CORRUPT;
            size += bit_count(flags & (protocol_666 ? FLAG_WORD_MASK_666 : FLAG_WORD_MASK_15));
            break;
        }
        case payload_rule::flag_coded: {
            uint32_t flags = code & 0x7Fu;
            size = 1;
            if (flags & 0x01u) {
                lead[lead_count] = read_uint8_t(reader);
                flags |= uint32_t{lead[lead_count++]} << 8;
                size = 2;
            }
            if (protocol_666 && (flags & 0x8000u)) {
                lead[lead_count] = read_uint8_t(reader);
                flags |= uint32_t{lead[lead_count++]} << 16;
                ++size;
                if (flags & 0x800000u) {
                    lead[lead_count] = read_uint8_t(reader);
                    flags |= uint32_t{lead[lead_count++]} << 24;
                    ++size;
                }
            }
            size += bit_count(flags & (protocol_666 ? FLAG_CODED_MASK_666 : FLAG_CODED_MASK_15));
            size += 2 * bit_count(flags & FLAG_CODED_WORD_BITS);
            break;
        }
        case payload_rule::text:
            size = read_text(reader, reader.scratch.get()) + 1;
            gathered = reader.scratch.get();
            break;
        case payload_rule::lead_byte_text:
            reader.scratch[0] = read_uint8_t(reader);
            size = 1 + read_text(reader, reader.scratch.get() + 1) + 1;
            gathered = reader.scratch.get();
            break;
        case payload_rule::server_info:
            if (const int status = read_server_info(reader, size); status != DEMO_OK) return status;
            gathered = reader.scratch.get();
            break;
        }

        if (size != 0) {
            message->data = new (std::nothrow) uint8_t[size];
            if (!message->data) return DEMO_NO_MEMORY;
        }
        message->size = static_cast<uint32_t>(size);
        if (gathered) {
            std::memcpy(message->data, gathered, size);
        } else {
            if (lead_count) std::memcpy(message->data, lead, lead_count);
            read_n_uint8_t(reader, size - lead_count, message->data + lead_count);
        }
        *result = message.release();
        return DEMO_OK;
    } catch (const unexpected_end&) {
        return DEMO_UNEXPECTED_END;
    }
}

// --- container -------------------------------------------------------------

int read_cdtrack(demo_reader& reader, int32_t* value) {
    try {
        int32_t number = 0;
        bool negative = false;
        for (int counter = CDTRACK_COUNTER_START;;) {
            const uint8_t byte = read_uint8_t(reader);
            if (byte == '\n') {
                *value = negative ? -number : number;
                return DEMO_OK;
            }
            if (byte == '-')
                negative = true;
            else if (byte >= '0' && byte <= '9')
                number = number * 10 + (byte - '0');
            else
                return DEMO_CORRUPT;
            if (--counter == 0) return DEMO_CORRUPT;
        }
    } catch (const unexpected_end&) {
        return DEMO_UNEXPECTED_END;
    }
}

int read_block(demo_reader& reader, demo_block** result) {
    try {
        const uint32_t length = read_le32(reader);
        if (length > MAX_BLOCK_LENGTH) return DEMO_CORRUPT;
        block_owner block(new (std::nothrow) demo_block{});
        if (!block) return DEMO_NO_MEMORY;
        block->length = length;
        for (uint32_t& angle : block->angles) angle = read_le32(reader);

        // Messages are linked into the block as they come, so the block's
        // owner releases them on every failure.
        demo_message* last = nullptr;
        uint64_t sum = 0;
        for (;;) {
            demo_message* message = nullptr;
            if (const int status = read_message(reader, &message); status != DEMO_OK) return status;
            message->prev = last;
            (last ? last->next : block->messages) = message;
            last = message;
            sum += 1 + uint64_t{message->size};

            if (reader.protocol == 0 &&
                (message->type == MSG_VERSION || message->type == MSG_SERVER_INFO)) {
                const auto protocol = static_cast<int32_t>(load_le32(message->data));
                if (protocol != DEMO_PROTOCOL_15 && protocol != DEMO_PROTOCOL_666)
                    return DEMO_UNKNOWN_PROTOCOL;
                reader.protocol = protocol;
            }
            if (sum == length) {
                *result = block.release();
                return DEMO_OK;
            }
            if (sum > length) return DEMO_CORRUPT;
        }
    } catch (const unexpected_end&) {
        return DEMO_UNEXPECTED_END;
    }
}

// The stream has more data unless its end is already known or a one-byte
// peek finds nothing.
bool more_data(FILE* file) {
    if (std::feof(file)) return false;
    const int byte = stream_getc(file);
    if (byte == EOF) return false;
    std::ungetc(byte, file);
    return true;
}

// --- writer ----------------------------------------------------------------

// Collects the bytes of headers and messages and hands them to the stream in
// requests of up to 16 KiB: a recording holds millions of messages of a few
// bytes each.
class batched_output {
public:
    explicit batched_output(FILE* file) : file_(file) {}

    bool put(const void* bytes, size_t count) {
        if (count > sizeof buffer_ - used_) {
            if (!flush()) return false;
            if (count > sizeof buffer_) return stream_write(bytes, count, file_) == count;
        }
        std::memcpy(buffer_ + used_, bytes, count);
        used_ += count;
        return true;
    }

    bool put_le32(uint32_t value) {
        uint8_t bytes[4];
        store_le32(value, bytes);
        return put(bytes, sizeof bytes);
    }

    bool flush() {
        const size_t count = used_;
        used_ = 0;
        return count == 0 || stream_write(buffer_, count, file_) == count;
    }

private:
    FILE* file_;
    size_t used_ = 0;
    uint8_t buffer_[1 << 14];
};

// Writes the cd-track line and the blocks. A failed check returns after the
// bytes before it have reached the stream.
int write_blocks(FILE* file, const demo& source) {
    if (std::fprintf(file, "%d\n", source.cdtrack) < 0) return DEMO_WRITE_FAILED;
    batched_output output(file);
    // A failed check still hands over what came before it; were that to
    // fail, the write failure is what an unbatched writer would have met first.
    const auto fail = [&output](int status) { return output.flush() ? status : DEMO_WRITE_FAILED; };
    for (const demo_block* block = source.blocks; block; block = block->next) {
        if (block->length == 0) continue;
        if (!output.put_le32(block->length)) return DEMO_WRITE_FAILED;
        for (uint32_t angle : block->angles)
            if (!output.put_le32(angle)) return DEMO_WRITE_FAILED;
        if (!block->messages) return fail(DEMO_CORRUPT);
        uint64_t sum = 0;
        for (const demo_message* message = block->messages; message; message = message->next) {
            if (message->type < 0 || message->type > 255) return fail(DEMO_CORRUPT);
            const auto code = static_cast<uint8_t>(message->type);
            if (!output.put(&code, 1)) return DEMO_WRITE_FAILED;
            if (message->size != 0 && !output.put(message->data, message->size))
                return DEMO_WRITE_FAILED;
            sum += 1 + uint64_t{message->size};
            if (sum > block->length) return fail(DEMO_CORRUPT);
        }
        if (sum != block->length) return fail(DEMO_CORRUPT);
    }
    return output.flush() ? DEMO_OK : DEMO_WRITE_FAILED;
}

}  // namespace

int demo_read(const demo_option* options, demo** result) {
    std::unique_ptr<demo_reader> reader = make_reader();
    if (!reader) return DEMO_NO_MEMORY;
    if (!options || !result) return DEMO_BAD_PARAMETERS;

    file_owner opened;
    for (const demo_option* option = options; option->tag != DEMO_OPTIONS_END; ++option) {
        switch (option->tag) {
        case DEMO_READ_PATH: {
            if (reader->file || !option->value) return DEMO_BAD_PARAMETERS;
            opened.reset(std::fopen(static_cast<const char*>(option->value), "rb"));
            if (!opened) return DEMO_BAD_PARAMETERS;
            // Larger reads than stdio's default: a demo is read once, front to back.
            std::setvbuf(opened.get(), nullptr, _IOFBF, OWN_READ_BUFFER);
            reader->file = opened.get();
            break;
        }
        case DEMO_READ_FILE:
            if (reader->file) return DEMO_BAD_PARAMETERS;
            reader->file = static_cast<FILE*>(const_cast<void*>(option->value));
            break;
        case DEMO_READ_PROGRESS:
            reader->progress = reinterpret_cast<demo_progress_callback>(const_cast<void*>(option->value));
            break;
        default:
            return DEMO_BAD_PARAMETERS;
        }
    }
    if (!reader->file) return DEMO_CANNOT_OPEN;

    demo_owner loaded(new (std::nothrow) demo{});
    if (!loaded) return DEMO_NO_MEMORY;
    if (const int status = read_cdtrack(*reader, &loaded->cdtrack); status != DEMO_OK) return status;

    demo_block* last = nullptr;
    int progress_counter = 0;
    while (more_data(reader->file)) {
        demo_block* block = nullptr;
        if (const int status = read_block(*reader, &block); status != DEMO_OK) return status;
        block->prev = last;
        (last ? last->next : loaded->blocks) = block;
        last = block;
        if (reader->progress) {
            if (progress_counter > PROGRESS_INTERVAL) {
                reader->progress(static_cast<int32_t>(std::ftell(reader->file)));
                progress_counter = 0;
            } else {
                ++progress_counter;
            }
        }
    }
    loaded->protocol = reader->protocol;
    *result = loaded.release();
    return DEMO_OK;
}

int demo_write(const demo_option* options, const demo* source) {
    if (!options || options->tag == DEMO_OPTIONS_END) return DEMO_BAD_PARAMETERS;
    const char* path = nullptr;
    FILE* stream = nullptr;
    bool overwrite = false;
    for (const demo_option* option = options; option->tag != DEMO_OPTIONS_END; ++option) {
        switch (option->tag) {
        case DEMO_WRITE_PATH:
        case DEMO_WRITE_FILE:
            if (path || stream) return DEMO_BAD_PARAMETERS;
            if (option->tag == DEMO_WRITE_PATH)
                path = static_cast<const char*>(option->value);
            else
                stream = static_cast<FILE*>(const_cast<void*>(option->value));
            break;
        case DEMO_WRITE_OVERWRITE:
            overwrite = true;
            break;
        default:
            return DEMO_BAD_PARAMETERS;
        }
    }
    if ((!path && !stream) || !source) return DEMO_BAD_PARAMETERS;

    if (path) {
        if (!overwrite) {
            if (FILE* probe = std::fopen(path, "rb")) {
                std::fclose(probe);
                return DEMO_EXISTS;
            }
            // Created exclusively: a name that something took meanwhile, or
            // a dangling link, is never replaced or followed.
            int error = 0;
            stream = open_exclusive_binary(path, error);
            if (!stream) return error == EEXIST ? DEMO_EXISTS : DEMO_CANNOT_OPEN;
        } else {
            stream = std::fopen(path, "wb");
            if (!stream) return DEMO_CANNOT_OPEN;
        }
        int status = write_blocks(stream, *source);
        // Buffered bytes reach the file only here; a failure is no success.
        if (std::fclose(stream) != 0 && status == DEMO_OK) status = DEMO_WRITE_FAILED;
        return status;
    }
    int status = write_blocks(stream, *source);
    if (std::fflush(stream) != 0 && status == DEMO_OK) status = DEMO_WRITE_FAILED;
    return status;
}

int demo_free(demo* source) {
    if (source) {
        free_blocks(source->blocks);
        delete source;
    }
    return DEMO_OK;
}

int demo_free_data(demo* source) {
    if (source) {
        free_blocks(source->blocks);
        source->blocks = nullptr;
    }
    return DEMO_OK;
}

const char* demo_error(int status) {
    switch (status) {
    case DEMO_OK: return "no error";
    case DEMO_CANNOT_OPEN: return "cannot open file";
    case DEMO_CORRUPT: return "corrupt demo";
    case DEMO_EXISTS: return "demo file exists";
    case DEMO_WRITE_FAILED: return "cannot write demo data to file";
    case DEMO_UNKNOWN_PROTOCOL: return "demo has unknown protocol";
    case DEMO_UNEXPECTED_END: return "demo file ended unexpectedly";
    case DEMO_BAD_PARAMETERS: return "invalid parameters supplied";
    case DEMO_NO_MEMORY: return "memory allocation failed";
    default: return "unknown demo error";
    }
}
