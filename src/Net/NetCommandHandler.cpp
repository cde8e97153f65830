#include "Net/NetCommandHandler.h"

namespace kelto {

TBytes TCommandHandler::ProcessCommand(const TResponseData&, TConnection*) noexcept { return {}; }

}  // namespace kelto
