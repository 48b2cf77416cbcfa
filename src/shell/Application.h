#pragma once

// Entry of the application: builds the controllers in order and runs the loop.
int corvantaMain(int argc, char** argv);
