// The program's folder and file: argument zero, made absolute once at
// start-up, so that the node's files stay beside the program even after it
// changes its current folder, and the updater replaces the very file that was
// started; and the one rule by which the node writes a folder name that files
// are joined to (a trailing "/").
#pragma once

#include <string>

namespace kelto {

// The folder with one "/" at its end, added when it has none; "" becomes "/".
std::string WithTrailingSlash(std::string folder);

// Records argument zero; call once, first thing in main, before any file is made.
void SetProgramPath(const char* argv0);
// The absolute folder of the program with a trailing "/". Before
// SetProgramPath it is the current folder.
std::string ProgramDir();
// The absolute path of the program file as it was started: ProgramDir and the
// name in argument zero, links not resolved, so that a node started through a
// link keeps the link's folder across an update. When argument zero names no
// folder (a bare name found along the search path) or no file that existed at
// SetProgramPath, or before SetProgramPath, the file the system started
// (links resolved); EInOutError when the system cannot tell.
std::string ProgramFile();

}  // namespace kelto
