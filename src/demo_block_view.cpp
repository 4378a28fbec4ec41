// Reading a block as a view, walked in the window or read through the byte
// source into the reader's view buffers; and the walk of plain blocks.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "demo_internal.h"
#include "demo_messages.h"

namespace demo_impl {

namespace {

// Returned by walk_messages when the window alone cannot tell the block's
// messages as the record reader reads them: the block is read as records.
constexpr int USE_RECORDS = -2;

// The byte source reads no further than the window holds while this lives,
// so that a walk that asks it for a server-info never moves the window.
class window_bound {
public:
    explicit window_bound(demo_reader& reader) : reader_(reader), drained_(reader.file_drained) {
        reader.file_drained = true;
    }
    ~window_bound() { reader_.file_drained = drained_; }
    window_bound(const window_bound&) = delete;
    window_bound& operator=(const window_bound&) = delete;
    bool file_drained() const { return drained_; }

private:
    demo_reader& reader_;
    const bool drained_;
};

// Sizes the run of flag-coded messages from `at` on, each of which starts
// before `limit` (where it lies whole in memory and starts within its
// block), and puts where each starts, from `first`, at `starts`, which it
// moves past them; returns where the run ends. Most of a recording is such
// runs: out of line, the loop has the registers to itself.
[[gnu::noinline]] const uint8_t* walk_flag_coded_run(const message_grammar& grammar, const uint8_t* at,
                                                     const uint8_t* limit, const uint8_t* first, uint32_t*& starts) {
    uint32_t* out = starts;
    while (at < limit && *at >= MSG_FLAG_CODED) {
        // Sized before its start is stored, which the compiler must take
        // to change the bytes: they are read once.
        const size_t size = flag_coded_size_in_window(grammar, at);
        *out++ = static_cast<uint32_t>(at - first);
        at += 1 + size;
    }
    starts = out;
    return at;
}

// A block's messages as a walk in memory found them.
struct walked_messages {
    const uint8_t* next = nullptr;  // just past the last message
    uint32_t count = 0;
    uint32_t texts = 0;
};

// Walks the `length` bytes of messages from `first`, all of them and what
// follows up to `end` in memory, sizing each by `grammar`, as
// read_block_messages reads them, without making records: `starts` gets
// where each message starts, `walked` how many there are and how many are
// texts or server-infos. A server-info or version message, and a message
// the memory alone cannot size, go to `protocol_message(at, sized, grammar)`,
// which sizes it (a server-info through the byte source) and may change the
// grammar; DEMO_OK or its status. The statuses of read_block_messages;
// `past_memory` where a message would start at `end`, or runs past it;
// USE_RECORDS where the records would not be the file's bytes (a text or a
// server-info entry cut at its limit). The one walk, for the reader and its
// helper threads alike.
template <class ProtocolMessage>
[[gnu::always_inline]] inline int walk_in_memory(const message_grammar* grammar, const uint8_t* first,
                                                 const uint8_t* end, uint32_t length, uint32_t* starts,
                                                 int past_memory, ProtocolMessage&& protocol_message,
                                                 walked_messages& walked) {
    const size_t in_memory = static_cast<size_t>(end - first);
    const uint8_t* at = first;
    uint32_t count = 0;
    uint32_t texts = 0;
    const uint8_t* const block_end = first + length;
    // Where a flag-coded message surely lies within memory and, a run
    // going on only within the block, the end of runs.
    const uint8_t* const coded_end = in_memory >= LARGEST_LEAD_SIZED_MESSAGE ? end - LARGEST_LEAD_SIZED_MESSAGE + 1 : first;
    const uint8_t* const run_end = std::min(coded_end, block_end);
    // A block of length 0 holds no message.
    if (length == 0) {
        walked = {first, 0, 0};
        return DEMO_OK;
    }
    for (;;) {
        // Runs of flag-coded messages, most of a recording, in a loop of
        // their own: they are neither texts nor protocol messages.
        if (at < run_end && *at >= MSG_FLAG_CODED) {
            uint32_t* next_start = starts + count;
            at = walk_flag_coded_run(*grammar, at, run_end, first, next_start);
            count = static_cast<uint32_t>(next_start - starts);
        }
        if (at > block_end) return DEMO_CORRUPT;
        if (at == block_end) break;
        const auto offset = static_cast<uint32_t>(at - first);
        starts[count++] = offset;
        // The commonest of the others, sized by their first bytes; a
        // version message changes the grammar.
        if (size_t size = 0; at < run_end && *at != MSG_VERSION && lead_sized_in_window(*grammar, at, size)) {
            at += 1 + size;
            if (at == block_end) break;
            continue;
        }
        // Memory holds the whole block but where the file ends first.
        if (offset == in_memory) return past_memory;
        sized_message sized = size_in_window(*grammar, at, end, offset < length ? length - offset : 0);
        const uint8_t code = *at;
        // Flag-coded messages, most of a recording, are sized in memory
        // and are neither texts nor protocol messages.
        if (code < MSG_FLAG_CODED || sized.status != DEMO_OK) {
            const payload_rule rule = grammar->codes[code].rule;
            if (sized.status == USE_BYTE_SOURCE && rule != payload_rule::server_info) return past_memory;
            if (code == MSG_SERVER_INFO || code == MSG_VERSION || sized.status == USE_BYTE_SOURCE) {
                if (const int status = protocol_message(at, sized, grammar); status != DEMO_OK) return status;
            } else {
                if (sized.status != DEMO_OK) return sized.status;
                // A text holds its zero in the file but where it was cut.
                if (static_cast<size_t>(sized.next - at - 1) != sized.size) return USE_RECORDS;
            }
            if (rule == payload_rule::text || rule == payload_rule::lead_byte_text || rule == payload_rule::server_info)
                ++texts;
        }
        at = sized.next;
        const auto walked_bytes = static_cast<size_t>(at - first);
        if (walked_bytes == length) break;
        if (walked_bytes > length) return DEMO_CORRUPT;
    }
    walked.next = at;
    walked.count = count;
    walked.texts = texts;
    return DEMO_OK;
}

// Walks the `length` bytes of messages at the cursor in the window, taking
// the protocol from the messages that set it: walk_in_memory's statuses,
// USE_RECORDS (with the cursor, protocol and grammar to be set back) where
// a message may run past the window of a file not yet drained.
int walk_messages(demo_reader& reader, uint32_t length, demo_block_view& view) {
    const int past_window = reader.file_drained ? DEMO_UNEXPECTED_END : USE_RECORDS;
    const auto protocol_message = [&reader](const uint8_t* at, sized_message& sized,
                                            const message_grammar*& grammar) -> int {
        if (sized.status == USE_BYTE_SOURCE) {
            // A server-info through the byte source, as the record reader
            // reads it, but within the window.
            const window_bound bound(reader);
            reader.cursor = at + 1;
            try {
                sized.status = read_server_info(reader, sized.size);
            } catch (const unexpected_end&) {
                return bound.file_drained() ? DEMO_UNEXPECTED_END : USE_RECORDS;
            }
            sized.next = reader.cursor;
            sized.copied = static_cast<size_t>(sized.next - at - 1);
        }
        if (sized.status != DEMO_OK) return sized.status;
        if (sized.copied != sized.size) return USE_RECORDS;
        demo_message message{};
        message.type = *at;
        message.size = static_cast<uint32_t>(sized.size);
        message.data = const_cast<uint8_t*>(at + 1);
        if (const int status = take_protocol(reader, message); status != DEMO_OK) return status;
        grammar = reader.grammar;
        return DEMO_OK;
    };
    walked_messages walked;
    const int status = walk_in_memory(reader.grammar, reader.cursor, reader.window_end, length, reader.view_starts.get(),
                                      past_window, protocol_message, walked);
    if (status != DEMO_OK) return status;
    reader.cursor = walked.next;
    view.starts = reader.view_starts.get();
    view.count = walked.count;
    view.texts = walked.texts;
    return DEMO_OK;
}

// A block read through the byte source, message by message as
// read_block_messages reads them, into `view` as the bytes demo_write makes
// of the records it would read: the same statuses, on the same bytes, but
// no record is made (and so no allocation, whatever thread reads). A
// message that runs past the room of a block is read to its end and not
// kept: its block is corrupt.
int view_from_source(demo_reader& reader, const demo_block& header, demo_block_view& view) {
    uint8_t* const bytes = reader.view_bytes.get();
    uint32_t* const starts = reader.view_starts.get();
    store_le32(header.length, bytes);
    for (size_t i = 0; i < 3; ++i) store_le32(header.angles[i], bytes + 4 + 4 * i);
    uint8_t* const messages = bytes + BLOCK_HEADER_SIZE;
    uint64_t sum = 0;
    uint32_t count = 0;
    while (sum != header.length) {
        const size_t left = sum < header.length ? static_cast<size_t>(header.length - sum) : 0;
        sourced_message sourced{};
        if (const int status = size_from_source(reader, left, sourced); status != DEMO_OK) return status;
        const uint8_t* payload = reader.scratch.get();
        uint8_t version[4] = {};
        if (sum + 1 + sourced.size <= MAX_BLOCK_LENGTH) {
            uint8_t* const at = messages + sum;
            at[0] = sourced.code;
            std::memcpy(at + 1, reader.scratch.get(), sourced.taken);
            read_n_uint8_t(reader, sourced.size - sourced.taken, at + 1 + sourced.taken);
            payload = at + 1;
        } else {
            // Past the block's room: read to the message's end, for the end
            // of the file comes first; a version message keeps its number
            // (it has no lead bytes), a server-info is whole in `scratch`.
            bool first_part = true;
            for (size_t left = sourced.size - sourced.taken; left != 0; first_part = false) {
                const size_t part = std::min(left, STRING_BUFFER_SIZE);
                read_n_uint8_t(reader, part, reader.string_buffer.get());
                if (first_part) std::memcpy(version, reader.string_buffer.get(), std::min(part, sizeof version));
                left -= part;
            }
            if (sourced.code == MSG_VERSION) payload = version;
        }
        starts[count++] = static_cast<uint32_t>(sum);
        sum += 1 + uint64_t{sourced.size};
        if (sourced.code == MSG_SERVER_INFO || sourced.code == MSG_VERSION) {
            demo_message message{};
            message.type = sourced.code;
            message.size = static_cast<uint32_t>(sourced.size);
            message.data = const_cast<uint8_t*>(payload);
            if (const int status = take_protocol(reader, message); status != DEMO_OK) return status;
        }
        if (sum > header.length) return DEMO_CORRUPT;
    }
    view.bytes = bytes;
    view.starts = starts;
    view.count = count;
    view.texts = count;  // every message may be one
    return DEMO_OK;
}

// A client record's bytes, never read for messages, in the reader's view
// buffer (the helper threads hand over those the window holds in place).
int client_record_view(demo_reader& reader, const demo_block& header, demo_block_view& view) {
    view.starts = reader.view_starts.get();
    view.count = view.texts = 0;
    uint8_t* const bytes = reader.view_bytes.get();
    store_le32(header.length | CLIENT_RECORD_BIT, bytes);
    for (size_t i = 0; i < 3; ++i) store_le32(header.angles[i], bytes + 4 + 4 * i);
    read_n_uint8_t(reader, header.length, bytes + BLOCK_HEADER_SIZE);
    view.bytes = bytes;
    return DEMO_OK;
}

}  // namespace

bool walk_plain_block(const message_grammar& grammar, const uint8_t* messages, uint32_t length, const uint8_t* end,
                      uint32_t* starts, uint32_t& count, uint32_t& texts) {
    constexpr int NOT_PLAIN = USE_RECORDS;
    const auto protocol_message = [](const uint8_t*, sized_message&, const message_grammar*&) { return NOT_PLAIN; };
    walked_messages walked;
    if (walk_in_memory(&grammar, messages, end, length, starts, NOT_PLAIN, protocol_message, walked) != DEMO_OK)
        return false;
    count = walked.count;
    texts = walked.texts;
    return true;
}

int read_block_view(demo_reader& reader, demo_block_view& view) {
    try {
        demo_block header{};
        if (const int status = read_block_header(reader, header); status != DEMO_OK) return status;
        view.length = header.length;
        std::copy(std::begin(header.angles), std::end(header.angles), view.angles);
        view.kind = header.kind;
        if (header.kind == DEMO_BLOCK_CLIENT) return client_record_view(reader, header, view);
        if (reader.window) {
            const uint8_t* const first = reader.cursor;
            const protocol_in_force protocol = protocol_of(reader);
            const int walked = walk_messages(reader, header.length, view);
            if (walked != USE_RECORDS) {
                view.bytes = first - BLOCK_HEADER_SIZE;
                // The file ends within the window: taken to its end, as the
                // byte source takes it, so that its bytes count as read.
                if (walked == DEMO_UNEXPECTED_END) reader.cursor = reader.window_end;
                return walked;
            }
            reader.cursor = first;
            set_protocol(reader, protocol);
        }
        return view_from_source(reader, header, view);
    } catch (const unexpected_end&) {
        return DEMO_UNEXPECTED_END;
    }
}

}  // namespace demo_impl
