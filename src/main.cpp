/*
 * Entry point: passes the arguments to ProgramMain; main then returns 0.
 */
#include "Console/Console.h"

int main(int argc, char** argv) { kelto::ProgramMain(argc, argv); }
