// make-storage's entry point. Everything the tool does starts in vesk_main
// (cli/dispatch.cpp), so that tests can link the tool into a program of their own.
#include "commands.h"

int main(int argc, char **argv) { return vesk_main(argc, argv); }
