// Process entry: the command line decides whether a command runs; otherwise the window opens.
#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::fputs("usage: welmora <command> [options] [subject] | welmora --dump <file>\n", stderr);
    return 2;
}
