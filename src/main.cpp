/*
 * Hands the arguments to the application, whose result is the exit status.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return kova::app::run(argc, argv); }
