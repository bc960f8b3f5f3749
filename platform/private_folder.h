// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>

namespace quadrel {

// The private temporary folder of this process ($TMPDIR/quadrel-PID-XXXXXX), made on first use with
// mode 0700. It is removed at exit and also when the process is ended by SIGTERM, SIGINT or SIGHUP; on
// first use, the folders that processes of this user which no longer run left behind are removed.
// Empty when no folder could be made.
const std::string& privateTemporaryFolder();

// Removes the folders of processes that no longer run from `base`; returns how many went.
int removeStalePrivateFolders(const std::string& base);

} // namespace quadrel
