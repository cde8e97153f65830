#include "Update/UpdateCore.h"

#include <cstring>

#include "Platform/Exceptions.h"

namespace kelto {

void RunAsUpdater(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "update") == 0) throw Exception("The updater mode is not available");
}

}  // namespace kelto
