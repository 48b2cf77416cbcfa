#pragma once

#include "model/GitStatus.h"

#include <QByteArray>
#include <QString>

// Parses the text of `git status --porcelain=v2 --branch`. Never fails: lines
// it does not understand are skipped and unreadable counts become 0. Paths
// that git printed C-quoted are turned back into the real file name.
GitStatus parseGitStatusPorcelainV2(const QString& text);

// "\"caf\\303\\251.txt\"" gives "café.txt"; a path that is not quoted is
// returned unchanged.
QString unquoteGitPath(const QString& path);
