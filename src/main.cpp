/*
 * Program entry point; hands its arguments to corvantaMain and returns its status.
 */
#include "shell/Application.h"

int main(int argc, char** argv) { return corvantaMain(argc, argv); }
