// Writing a demo: its cd-track line and blocks to a stream, or to a name,
// where the file appears whole or not at all.
#include <cstdio>

#include "demo_internal.h"

using namespace demo_impl;

namespace {

using platform::stream_write;

// Collects the bytes of headers and messages and hands them to the stream in
// requests of up to 1 MiB: a recording holds millions of messages of a few
// bytes each, and large requests cost the system least. The space is the
// library's own, taken by one demo_write at a time (the library is meant for
// one thread), so that writing never runs out of memory.
//
// Each request's bytes stand at the same place within a page as the file
// offset they go to: the system copies a request whose source trails its
// destination by a few bytes within the page at half speed.
constexpr size_t OUTPUT_BATCH_SIZE = size_t{1} << 20;
constexpr size_t PAGE_SIZE = 4096;
alignas(PAGE_SIZE) uint8_t output_batch_space[OUTPUT_BATCH_SIZE + PAGE_SIZE];

class output_batch {
public:
    // `offset`: where the stream's next byte goes in its file, when known.
    output_batch(FILE* file, long offset) : file_(file) { place(offset < 0 ? 0 : static_cast<size_t>(offset)); }

    // A run longer than the batch goes through it too, a batch at a time,
    // so that every request keeps its place within the page.
    bool put(const void* bytes, size_t count) {
        const auto* from = static_cast<const uint8_t*>(bytes);
        while (count > capacity_ - used_) {
            const size_t part = capacity_ - used_;
            std::memcpy(buffer_ + used_, from, part);
            used_ += part;
            from += part;
            count -= part;
            if (!flush()) return false;
        }
        copy_bytes(buffer_ + used_, from, count);
        used_ += count;
        return true;
    }

    // A message: its code byte, then its payload.
    bool put_message(uint8_t code, const uint8_t* payload, size_t size) {
        if (size < capacity_ - used_) {
            buffer_[used_] = code;
            copy_bytes(buffer_ + used_ + 1, payload, size);
            used_ += 1 + size;
            return true;
        }
        return put(&code, 1) && (size == 0 || put(payload, size));
    }

    bool put_le32(uint32_t value) {
        uint8_t bytes[4];
        store_le32(value, bytes);
        return put(bytes, sizeof bytes);
    }

    bool flush() {
        const size_t count = used_;
        used_ = 0;
        if (count == 0) return true;
        uint8_t* const written = buffer_;
        place(phase() + count);
        return stream_write(written, count, file_) == count;
    }

private:
    size_t phase() const { return static_cast<size_t>(buffer_ - output_batch_space); }
    void place(size_t offset) { buffer_ = output_batch_space + offset % PAGE_SIZE; }

    FILE* file_;
    uint8_t* buffer_ = output_batch_space;
    static constexpr size_t capacity_ = OUTPUT_BATCH_SIZE;
    size_t used_ = 0;
};

// A client record: its header, bit 31 of its length word set, and its
// messages' bytes, as it was recorded. DEMO_CORRUPT (nothing written) for
// a record too long for its length word or whose bytes are not its length.
int write_client_record(output_batch& output, const demo_block& block) {
    if (block.length & CLIENT_RECORD_BIT) return DEMO_CORRUPT;
    uint64_t sum = 0;
    for (const demo_message* part = block.messages; part; part = part->next) {
        if (part->type != MSG_CLIENT_RECORD) return DEMO_CORRUPT;
        sum += part->size;
    }
    if (sum != block.length) return DEMO_CORRUPT;
    if (!output.put_le32(block.length | CLIENT_RECORD_BIT)) return DEMO_WRITE_FAILED;
    for (uint32_t angle : block.angles)
        if (!output.put_le32(angle)) return DEMO_WRITE_FAILED;
    for (const demo_message* part = block.messages; part; part = part->next)
        if (part->size != 0 && !output.put(part->data, part->size)) return DEMO_WRITE_FAILED;
    return DEMO_OK;
}

// Writes the cd-track line and the blocks. A failed check returns after the
// bytes before it have reached the stream.
int write_blocks(FILE* file, const demo& source, const demo_recorded_blocks* recorded) {
    output_batch output(file, std::ftell(file));
    // The cd-track line goes with the blocks: a demo is one request to the
    // stream per batch.
    char cdtrack_line[16];
    const int line_length = std::snprintf(cdtrack_line, sizeof cdtrack_line, "%d\n", source.cdtrack);
    if (!output.put(cdtrack_line, static_cast<size_t>(line_length))) return DEMO_WRITE_FAILED;
    // A failed check still hands over what came before it; were that to
    // fail, the write failure is what an unbatched writer would have met first.
    const auto fail = [&output](int status) { return output.flush() ? status : DEMO_WRITE_FAILED; };
    for (const demo_block* block = source.blocks; block; block = block->next) {
        if (block->kind == DEMO_BLOCK_CLIENT) {
            if (const int status = write_client_record(output, *block); status != DEMO_OK)
                return status == DEMO_CORRUPT ? fail(status) : status;
            continue;
        }
        if (block->length == 0) {
            // One with messages is left out; an empty block is written as
            // it was read, unless it stands in for bytes the caller kept.
            if (block->messages) continue;
            size_t size = 0;
            const uint8_t* const bytes = recorded ? recorded->bytes_for(block, &size, recorded->context) : nullptr;
            if (bytes) {
                if (!output.put(bytes, size)) return DEMO_WRITE_FAILED;
                continue;
            }
        }
        if (!output.put_le32(block->length)) return DEMO_WRITE_FAILED;
        for (uint32_t angle : block->angles)
            if (!output.put_le32(angle)) return DEMO_WRITE_FAILED;
        if (block->length == 0) continue;
        if (!block->messages) return fail(DEMO_CORRUPT);
        uint64_t sum = 0;
        for (const demo_message* message = block->messages; message; message = message->next) {
            if (message->type < 0 || message->type > 255) return fail(DEMO_CORRUPT);
            if (!output.put_message(static_cast<uint8_t>(message->type), message->data, message->size))
                return DEMO_WRITE_FAILED;
            sum += 1 + uint64_t{message->size};
            if (sum > block->length) return fail(DEMO_CORRUPT);
        }
        if (sum != block->length) return fail(DEMO_CORRUPT);
    }
    return output.flush() ? DEMO_OK : DEMO_WRITE_FAILED;
}

// A demo file written over what stands at its name, for a name that holds
// something other than a regular file (a device, a FIFO, a link), whose
// place a new file cannot take without replacing the thing itself.
int write_in_place(const char* path, const demo& source, const demo_recorded_blocks* recorded) {
    FILE* file = std::fopen(path, "wb");
    if (!file) return DEMO_CANNOT_OPEN;
    int status = write_blocks(file, source, recorded);
    // Buffered bytes reach the file only here; a failure is no success.
    if (std::fclose(file) != 0 && status == DEMO_OK) status = DEMO_WRITE_FAILED;
    return status;
}

// A demo file by name appears whole or not at all: it is written beside its
// name and takes the name once it is on the disk. Without `replace`,
// anything at the name (a file, a folder, a link, dangling or not, a FIFO, a
// socket, a device) gives DEMO_EXISTS, without being opened, followed or
// changed, whether it was there at the start or came while writing. With
// it, a regular file at the name is replaced in one step, so that a failure
// leaves it as it was.
int write_by_name(const char* path, bool replace, const demo& source, const demo_recorded_blocks* recorded) {
    using platform::name_holds;
    using platform::pending_file;
    const name_holds occupant = platform::what_is_at(path);
    if (!replace && occupant != name_holds::nothing) return DEMO_EXISTS;
    if (occupant == name_holds::something_else) return write_in_place(path, source, recorded);
    pending_file file;
    if (file.create(path) != pending_file::result::done) return DEMO_CANNOT_OPEN;
    int status = write_blocks(file.stream(), source, recorded);
    if (status == DEMO_OK && !file.close_to_disk()) status = DEMO_WRITE_FAILED;
    if (status == DEMO_OK) {
        const pending_file::result published = file.publish(replace);
        if (published == pending_file::result::exists) status = DEMO_EXISTS;
        if (published == pending_file::result::failed) status = DEMO_WRITE_FAILED;
    }
    // Unless published, the file goes with `file`.
    return status;
}

}  // namespace
int demo_write(const demo_option* options, const demo* source) {
    if (!options || options->tag == DEMO_OPTIONS_END) return DEMO_BAD_PARAMETERS;
    const char* path = nullptr;
    FILE* stream = nullptr;
    bool overwrite = false;
    const demo_recorded_blocks* recorded = nullptr;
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
        case DEMO_WRITE_RECORDED:
            recorded = static_cast<const demo_recorded_blocks*>(option->value);
            if (recorded && !recorded->bytes_for) recorded = nullptr;
            break;
        default:
            return DEMO_BAD_PARAMETERS;
        }
    }
    if ((!path && !stream) || !source) return DEMO_BAD_PARAMETERS;

    if (path) return write_by_name(path, overwrite, *source, recorded);
    int status = write_blocks(stream, *source, recorded);
    if (std::fflush(stream) != 0 && status == DEMO_OK) status = DEMO_WRITE_FAILED;
    return status;
}

