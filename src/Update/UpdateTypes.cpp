#include "Update/UpdateTypes.h"

namespace kelto {

void Require(bool ACondition, const std::string& AMessage, int32_t ACode) {
  if (!ACondition) throw ERequireException(AMessage, ACode);
}

namespace update {

void Stop(const std::string& AMessage) { throw Exception(AMessage); }

}  // namespace update

}  // namespace kelto
