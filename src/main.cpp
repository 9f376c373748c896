/*
 * Hands the command line to runMain, whose result becomes the exit status.
 */
#include "app.hpp"

int main(int argc, char** argv) { return orvel::runMain(argc, argv); }
