// The node's keys and key files. TAppCore's Run loads its key texts with
// InitKeys; its GenNewKeys, DoRecoverKeys and TrySaveKeysToFile are these
// functions of the same names.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelto {

// The key folder: the folder "keys" in the program's folder (absolute, no trailing "/").
std::string KeyFolderPath();

// Creates the key folder (0700), makes it the process's current
// folder, then loads the node's key file: the one the record "node-key" in the
// key folder names, else the "*.txt" entry changed longest ago (equal times by
// name), else new keys it makes and saves; the file a loaded or made key came
// from is recorded (mode 0600). A record that names no key file or a missing
// one is reported before the old rule chooses again. Prints its messages
// through the console when there is one. True when the keys were loaded or
// made; a key file over 64 KiB is invalid. I/O errors raise, and so does a key
// file or record that is no regular file (a FIFO or device is never opened).
bool InitKeys(std::string& PrKey, std::string& PubKey, std::string& Address);
// A new phrase and its keys; the four targets are filled before
// the key file <address>.txt (mode 0600) gets its four lines appended. The
// file appears whole or not at all, even when the process is killed or the
// disk is full.
void GenNewKeys(std::string& ASeedPhrase, std::string& APrKey, std::string& APubKey, std::string& AAddress);
// EValidError "incorrect seed phrase" unless the text splits
// into exactly 12 parts at single blanks; writes nothing to disk; returns "".
std::string DoRecoverKeys(const std::string& ASeed, std::string& APubKey, std::string& APrKey,
                          std::string& AAddress);
// Appends the public and private key lines to
// keys_<public key>.txt when the private key text is a key, whole or not at all.
bool TrySaveKeysToFile(const std::string& APrivateKey);

// The lines of a key file, or nothing when the file is larger than any key
// file. A line ends at LF, CR LF or a lone CR; a leading UTF-8 byte-order mark
// is dropped. A file that cannot be read, or that is no regular file, raises.
std::optional<std::vector<std::string>> ReadKeyFileLines(const std::string& path);

}  // namespace kelto
