#include "Update/UpdateTypes.h"

namespace kelto {

void Require(bool ACondition, const std::string& AMessage) {
  if (!ACondition) throw ERequireException(AMessage);
}

}  // namespace kelto
