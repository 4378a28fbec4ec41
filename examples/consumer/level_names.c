/* A C program built on an installed demo file library: prints the entry
   that vorlan stores for each level of a recording, "<name>.dem", one a
   line, as vorlan --list names them.
     gcc -std=c99 level_names.c $(pkg-config --cflags --libs vorlan-demo) */
#include <vorlan/demo.h>

#include <stdio.h>
#include <string.h>

#define LEVEL_LIMIT 200 /* the most levels vorlan converts */
#define NAME_LIMIT 50   /* characters of an entry's name */

static char names[LEVEL_LIMIT][NAME_LIMIT + 1];
static int named = 0;

static int is_taken(const char* candidate) {
    for (int i = 0; i < named; ++i)
        if (strcmp(names[i], candidate) == 0) return 1;
    return 0;
}

/* The level's name with every character but letters, digits, '_' and '-'
   made '_', cut to the limit; numbered from 2 on when taken, the name cut
   so that the whole keeps to the limit. */
static int add_entry(const char* name, size_t length) {
    char safe[NAME_LIMIT + 1];
    if (length > NAME_LIMIT) length = NAME_LIMIT;
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i];
        const int kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
        safe[i] = kept ? c : '_';
    }
    safe[length] = '\0';
    char* const entry = names[named];
    strcpy(entry, safe);
    for (int n = 2; is_taken(entry); ++n) {
        if (n >= LEVEL_LIMIT) return 0;
        char number[16];
        const int digits = snprintf(number, sizeof number, "%d", n);
        const size_t kept = length < (size_t)(NAME_LIMIT - digits) ? length : (size_t)(NAME_LIMIT - digits);
        memcpy(entry, safe, kept);
        memcpy(entry + kept, number, (size_t)digits + 1);
    }
    ++named;
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) return puts("usage: level_names <demo>"), 2;
    const demo_option options[] = {{DEMO_READ_PATH, argv[1]}, {DEMO_OPTIONS_END, NULL}};
    demo* loaded = NULL;
    const int status = demo_read(options, &loaded);
    if (status != DEMO_OK) return printf("error: %s\n", demo_error(status)), status;
    int result = 0;
    for (const demo_block* block = loaded->blocks; block && result == 0; block = block->next) {
        for (const demo_message* message = block->messages; message && result == 0; message = message->next) {
            const char* name = NULL;
            size_t length = 0;
            if (message->type != MSG_SERVER_INFO) continue;
            if (named == LEVEL_LIMIT || demo_level_name(message, &name, &length) != DEMO_OK ||
                !add_entry(name, length)) {
                puts("error: too many levels");
                result = 1;
            }
        }
    }
    for (int i = 0; i < named && result == 0; ++i) printf("%s.dem\n", names[i]);
    demo_free(loaded);
    return result;
}
