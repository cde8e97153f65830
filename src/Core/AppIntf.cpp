#include "Core/AppIntf.h"

#include "Core/SharedSlot.h"

namespace kelto {

namespace {
// Never destroyed: threads that outlive main may still read them.
TSharedSlot<IAppCore>& AppCoreSlot() {
  static auto* slot = new TSharedSlot<IAppCore>();
  return *slot;
}
TSharedSlot<IUI>& UISlot() {
  static auto* slot = new TSharedSlot<IUI>();
  return *slot;
}
}  // namespace

std::shared_ptr<IAppCore> GetAppCore() { return AppCoreSlot().Get(); }
void SetAppCore(std::shared_ptr<IAppCore> core) { AppCoreSlot().Set(std::move(core)); }
std::shared_ptr<IUI> GetUI() { return UISlot().Get(); }
void SetUI(std::shared_ptr<IUI> ui) { UISlot().Set(std::move(ui)); }

}  // namespace kelto
