#include "Core/AppIntf.h"

#include <atomic>

namespace kelto {

namespace {
// Never destroyed: threads that outlive main may still read them.
auto& AppCoreRef() {
  static auto* p = new std::atomic<std::shared_ptr<IAppCore>>();
  return *p;
}
auto& UIRef() {
  static auto* p = new std::atomic<std::shared_ptr<IUI>>();
  return *p;
}
}  // namespace

std::shared_ptr<IAppCore> GetAppCore() { return AppCoreRef().load(); }
void SetAppCore(std::shared_ptr<IAppCore> core) { AppCoreRef().store(std::move(core)); }
std::shared_ptr<IUI> GetUI() { return UIRef().load(); }
void SetUI(std::shared_ptr<IUI> ui) { UIRef().store(std::move(ui)); }

}  // namespace kelto
