// The program's folder and file: the program as it was started, made absolute
// once at start-up, so that the node's files stay beside the program even
// after it changes its current folder, and the updater replaces the very file
// whose folder holds them; and the one rule by which the node writes a folder
// name that files are joined to (a trailing "/").
#pragma once

#include <string>

namespace kelto {

// The folder with one "/" at its end, added when it has none; "" becomes "/".
std::string WithTrailingSlash(std::string folder);

// The file that a shell, or execvp, runs for a name without a slash: the
// first folder of ASearchPath (a PATH value, folders split by ":"; nullptr: the
// system's default, as when PATH is unset) that holds an executable regular
// file of that name. An empty folder name, or ".", is the current folder, and
// a relative one lies in it: ACurrentDir, absolute with a trailing "/". ""
// when no folder holds one.
std::string FindOnSearchPath(const std::string& AName, const char* ASearchPath, const std::string& ACurrentDir);

// Records argument zero; call once, first thing in main, before any file is
// made. "" forgets what was recorded.
void SetProgramPath(const char* argv0);
// The absolute folder of the program with a trailing "/". Before
// SetProgramPath it is the current folder.
std::string ProgramDir();
// The absolute path of the program file as it was started: a path in
// argument zero is made absolute against the current folder, links not
// resolved, so that a node started through a link keeps the link's folder
// across an update; a bare name is found along PATH as the shell found it
// (FindOnSearchPath). ProgramDir is this file's folder. When argument zero
// names no file that existed at SetProgramPath, or a bare name leads to
// another file than the one running, or before SetProgramPath, the file the
// system started (links resolved), whose folder a bare name then takes for
// ProgramDir too; EInOutError when the system cannot tell.
std::string ProgramFile();

}  // namespace kelto
