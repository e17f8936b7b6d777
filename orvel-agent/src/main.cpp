/*
 * Starts the daemon with system options and returns its exit status.
 */
#include "orveld/daemon.h"

int main() { return orveld::main(orveld::Options::system()); }
