#pragma once

#include <QString>

class UserDefaults;

// The notes vault folder: "ivraVaultPath", else "~/code/wiki", with a
// leading "~" made the home folder. Read anew at each call, so a change of
// the setting takes effect with the next request.
QString ivraVaultPath();
QString ivraVaultPath(const UserDefaults& defaults);
