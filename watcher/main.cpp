/*
 * Answers a version flag given as first argument; anything else fails with status 1.
 */
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("orvane %s\n", ORVANE_VERSION);
        return 0;
    }
    // The error goes to stderr, so stdout stays empty on failure.
    std::fprintf(stderr, "{\"error\":\"not yet available\"}\n");
    return 1;
}
