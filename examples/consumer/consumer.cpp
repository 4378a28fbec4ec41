// A program built on an installed demo file library: counts the levels,
// blocks and messages of a demo file.
#include <vorlan/demo.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return std::puts("usage: consumer <demo>"), 2;
    const demo_option options[] = {{DEMO_READ_PATH, argv[1]}, {DEMO_OPTIONS_END, nullptr}};
    demo* loaded = nullptr;
    if (const int status = demo_read(options, &loaded); status != DEMO_OK)
        return std::printf("error: %s\n", demo_error(status)), status;
    long levels = 0, blocks = 0, messages = 0;
    for (const demo_block* block = loaded->blocks; block; block = block->next, ++blocks)
        for (const demo_message* message = block->messages; message; message = message->next, ++messages)
            levels += message->type == MSG_SERVER_INFO;
    std::printf("protocol %d: %ld levels, %ld blocks, %ld messages\n", loaded->protocol, levels, blocks, messages);
    return demo_free(loaded);
}
