/*
 * Passes the command line to run and returns its result as exit status.
 */
#include "lib/app.hpp"

int main(int argc, char** argv) { return tallymere::run(argc, argv); }
