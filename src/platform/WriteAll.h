#pragma once

#include <QtGlobal>

// Writes every byte to the descriptor, going on after short writes and
// interruptions; false on any other failure.
bool writeAll(int fd, const char* data, qsizetype size);
