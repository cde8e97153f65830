// The user operations: token transfers and validations.
#include "Core/AppCore.h"
#include "Platform/Exceptions.h"

namespace kelto {

// Every address text is rejected: the argument is not read and the result is always false.
bool TAppCore::CheckAddress(const std::string&) { return false; }
bool TAppCore::IsURKError(const std::string&) { return false; }
bool TAppCore::CheckIncomingSign(const TBytes&) { return false; }

// Zero for any amount and decimals; nothing is raised here.
int32_t TAppCore::GetNewTokenFee(int64_t, int32_t) { return 0; }

// Raises Exception "not available" before any check, signing or archiver request.
std::string TAppCore::DoTokenTransfer(const std::string&, const std::string&, uint64_t, const std::string&,
                                      const std::string&, const std::string&) {
  throw Exception("not available");
}

// AFloatSize is set to 8 and the balance is 0 for every address.
uint64_t TAppCore::GetTokenBalance(const std::string&, uint8_t& AFloatSize) {
  AFloatSize = 8;
  return 0;
}

// ASign is emptied first, so a caller never keeps a signature beside the false result.
bool TAppCore::DoValidation(const TBytes&, std::string& ASign) {
  ASign.clear();
  return false;
}

// False, with ASign left untouched.
bool TAppCore::DoValidation(const TMemBlock<TTxn>&, TMemBlock<TValidation>&) { return false; }

}  // namespace kelto
