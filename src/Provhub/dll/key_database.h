// The per-user key registration file of the context: <application data>\Provstore\TSPReg.dat of
// the calling user, with its backup TSPReg.bak beside it, kept through the same store as the core
// service's machine file (in the user file's form). The store's cross-process lock (a named mutex
// of the file's own, which a holder that dies leaves abandoned for the next waiter to take, waited
// on with a bound) guards every read and every read-modify-write of every process of the user.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "vaultcore/keyreg.h"

namespace provhub {

// The registration folder (<application data>\Provstore) and file (<folder>\TSPReg.dat) of the
// calling user; false when the application-data folder cannot be found.
bool KeyDatabasePaths(std::wstring& folder, std::wstring& file);

// The store of the registration file at `file`, created (its folder and a file holding no keys,
// <TSPREGISTER> with an empty <KEY>) only when no file of that name exists: a file that exists but
// cannot be opened (held by another process, no access) is never replaced. Null when the path
// cannot be written in the ANSI code page.
std::unique_ptr<vaultcore::KeyRegistrationFile> OpenKeyDatabase(const std::wstring& file);

}  // namespace provhub
