/*
 * Hands the command line to the application and returns its result as the exit status.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return tamsel::app::main(argc, argv); }
